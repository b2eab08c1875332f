-----BEGIN KIVO SIGNATURE-----
ident:probe
RWQkVx4Xl9enE/du5qTThQLSwRyhg+QDHthMQjX4Wh5mP+tGhUauHedfTMoJUs0NuhA1NrpSIFkD
SIRlKb2Yrjr9wkLNpucBcQ0=
-----END KIVO SIGNATURE-----
