-----BEGIN KIVO SIGNATURE-----
ident:alice
RWS/UQaBU0ixtWn27xZtp8k1mN/xCfAwyIdrmYdMqd17SXATnrc8PSeZcypbYS30TqnQaV3akxRt
2Jl4aE9wphuQE6Q+AoYvAw4=
-----END KIVO SIGNATURE-----
