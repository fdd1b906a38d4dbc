#include "daemon/pgpverifier/master_key.h"

namespace infra::pgpVerifier {

// The vendor's master key: one version 4 RSA public-key packet (3,072 bits), no user ID, no signature.
const std::string_view VELMORA_DOWNLOADS_PGP_MASTER_PUBLIC_KEY = R"(-----BEGIN PGP PUBLIC KEY BLOCK-----

mQGNBGsm3dQBDADJGN5Bpfn5ceWsJwXC7S3xcK++RpN8j/kU1/2i1bRzDn2Qob2m
6+J6hG84p8mm1zIp7aJCQwb0s5MyACaPwcSnhjYrWBwiIfgoyelAJzO+d2L98+8T
lI2yI8cMryd/lOa0V/tPDUjhh7OurqByfC3DE9f3hruQHlxt3pLwKm+QtnA4Nxcp
1Fs6xDN5PBhuyMJGRd/UUaNQnGqPNy5tEM6TpNixLStL8X6lFxxbnVaAYUhJqn2h
sOBKHec7DDB7Tmdl9m7indcJQylvaSug2VM0xvhCzApAV8LTRxsvPXBJmRb9aMwT
ycK+ZUrceKGO1HXCyB8p5XhmM/WtYdhAfk27NLXza3z+zXgl3OkmX8R0SZwKXEbO
tfU496ig80n9MW4pkBzcNJIRylorA2czPa7RFSl/UNn9C/USiJZHj/lp7WQvAjKK
5vB8M7ksgCjxQ67h91QNZ6Y7WMHOThm/ve7+4KM8Z7pMisaugAHaEf0uMogiJ+AC
wJpCuSRnhVXlT9cAEQEAAQ==
=aco1
-----END PGP PUBLIC KEY BLOCK-----)";

}  // namespace infra::pgpVerifier
