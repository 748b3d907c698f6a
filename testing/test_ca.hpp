#pragma once
// A throwaway certificate authority for tests over HTTPS: made fresh once per
// process (P-256 keys, valid for a day), never written anywhere but a
// temporary folder of its own.
#include <string>

namespace quillmere::testing {

struct TestPki {
    std::string ca_cert_pem;
    // Signed by the CA, for 127.0.0.1, ::1 and localhost.
    std::string server_cert_pem;
    std::string server_key_pem;
    // The CA certificate as a PEM file, for the client's trust setting.
    std::string ca_file;
};

// The process's test PKI; aborts when OpenSSL cannot make one.
const TestPki& test_pki();

}  // namespace quillmere::testing
