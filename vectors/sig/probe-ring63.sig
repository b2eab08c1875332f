-----BEGIN KIVO SIGNATURE-----
ident:probe
RWRn6iQLzQkkpSOps5B+v3VHrKp47pOWlhvraFs7CRCbJdGuhjr+vutygkHz6Sm/Oy6iZFxzsrd6
7gN37f+N5M/dPyU91D+PXQE=
-----END KIVO SIGNATURE-----
