-----BEGIN KIVO SIGNATURE-----
ident:alice
RWRRYzMm2M+Xg7lspCZspoXcBn8orMpbxKuNmZzjQo1Wu6Yo8dPvI+3xPJ6LM/vNPZwk7j/hJc2A
FRlfYfdFJefmSwb24aFhxg0=
-----END KIVO SIGNATURE-----
