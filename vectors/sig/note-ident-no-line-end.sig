-----BEGIN KIVO SIGNATURE-----
ident:alice-----END KIVO SIGNATURE-----
