/*
 * Holds the help and version texts as constants and picks between them from the command line.
 * information_for compares a lone argument with two option names and returns a view of the
 * matching text, or an empty view for any other command line. It neither prints nor exits, so both
 * are left to its caller.
 */
#include "cli/help.hpp"

#include <cstring>

#ifndef KIVO_VERSION
#error "KIVO_VERSION is defined by the build, from the project's version"
#endif

namespace kivo {

// Adjacent literals are joined into one, so each line carries its own \n. The length is taken up
// to the first zero byte: a \0 inside the text would cut off the rest.
const std::string_view help_text =
    "kivo: sign, verify, encrypt and decrypt messages with one key pair\n"
    "\n"
    "usage:\n"
    "  kivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    "  kivo -S [-e] [-s seckey] [-x sigfile] -m message\n"
    "  kivo -V [-q] [-p pubkey | -i ident] {-m message [-x sigfile] | -x signedmsg}\n"
    "  kivo -E [-b] [-n | [-1] {-p pubkey | -i ident} [-s seckey]] -m message [-x encfile]\n"
    "  kivo -D [-p pubkey | -i ident] [-s seckey] -m message [-x encfile]\n"
    "  kivo --help | --version\n"
    "\n"
    "modes (exactly one):\n"
    "  -G  generate a key pair, by default ~/.kivo/seckey and ~/.kivo/pubkey\n"
    "  -S  sign a message: a detached signature, by default MESSAGE.sig\n"
    "  -V  verify a detached signature (-m) or a signed message (-x alone)\n"
    "  -E  encrypt to a public key (-p, or -i from the keyring) or under a passphrase\n"
    "  -D  decrypt any kind of encrypted message, by default from MESSAGE.enc\n"
    "\n"
    "options:\n"
    "  -1         -E: the static-key scheme, which the sender can open too\n"
    "  -b         -E: the binary form instead of armored text\n"
    "  -e         -S: a signed message, the text and its signature in one file\n"
    "  -i ident   -G: the identity of the new keys; -E: the recipient in the keyring;\n"
    "             -V: the signer in the keyring, whatever the signature says;\n"
    "             -D: the other party in the keyring, whatever the message says\n"
    "  -m file    -S, -V, -E: the message to read; -D: where the message is written\n"
    "  -n         -G, -E: no passphrase: nobody is asked, nothing is protected\n"
    "  -p file    -G: the public key to write; -V, -E, -D: the other party's key\n"
    "  -q         -V: print nothing on success\n"
    "  -s file    -G: the secret key to write; -S, -E, -D: the key to use\n"
    "  -x file    the signature, signed message or encrypted file\n"
    "  A file named - is standard input or standard output. Without -p the key\n"
    "  is found in ~/.kivo/pubkeyring, without -s it is ~/.kivo/seckey.\n"
    "\n"
    "examples:\n"
    "  kivo -G -i alice@example.org         make a key pair, asking for a passphrase\n"
    "  kivo -S -m release.tar.gz            write release.tar.gz.sig\n"
    "  kivo -V -p alice.pub -m release.tar.gz\n"
    "  kivo -V -i alice -x order.signed     signed by alice's key in the keyring\n"
    "  kivo -E -i bob -m letter             encrypt to bob: letter.enc\n"
    "  kivo -D -m letter                    decrypt letter.enc into letter\n"
    "  kivo -D -i alice -m letter           only if alice's key in the keyring sent it\n"
    "  kivo -E -m diary.txt                 encrypt under a passphrase\n"
    "\n"
    "Exit status 0 on success, 1 on any failure. The manual: man kivo.\n";

// KIVO_VERSION must expand to a quoted string, since it is joined to its neighbours at compile
// time: "1.2" would give "kivo 1.2" and a line end.
const std::string_view version_text = "kivo " KIVO_VERSION "\n";

// The view returned points into a string literal, so it stays valid for the whole run and is not
// to be freed.
std::string_view information_for(int argc, char** argv)
{
    // argc counts the program name, so 2 means exactly one argument: "kivo --help -G" has 3 and
    // gets the empty view. The test also keeps argv[1] from being read when it is null or absent.
    if (argc != 2)
        return {};
    if (std::strcmp(argv[1], "--help") == 0)
        return help_text;
    if (std::strcmp(argv[1], "--version") == 0)
        return version_text;
    // A lone argument that is neither option, such as -G or --helpme, ends here.
    return {};
}

}  // namespace kivo
