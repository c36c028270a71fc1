/*
 * Runs the openssl command line to write a fresh RSA key and a matching self-signed certificate,
 * valid two days, into a directory.
 */
#include "server/run_quietly.hpp"
#include "server/test_server.hpp"

namespace ostrel::test_server {

// san carries openssl's type prefix, as in "DNS:localhost"; dir must already exist, since openssl
// does not create it.
bool make_self_signed_certificate(const std::string& dir, const std::string& san) {
  // Without -nodes, openssl would ask for a passphrase to encrypt the key.
  return run_quietly({"openssl", "req",    "-x509",           "-newkey", "rsa:2048", "-nodes",
                      "-days",   "2",      "-subj",           "/CN=ostrel test",
                      "-addext", "subjectAltName=" + san,     "-keyout", dir + "/key.pem",
                      "-out",    dir + "/cert.pem"});
}

}  // namespace ostrel::test_server
