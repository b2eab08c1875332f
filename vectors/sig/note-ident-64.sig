-----BEGIN KIVO SIGNATURE-----
ident:alicexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
RWRRYzMm2M+Xgx/HV6FBKsUS9i1LF5t6gmNIvEZ4cLB9c6gBwkHzXZyKJFKHmakSDLWdLXfkXC4H
Wr4uBc9AdLfGi5pNKSyKigk=
-----END KIVO SIGNATURE-----
