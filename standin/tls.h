#pragma once
// A private CA and a server certificate for the stand-in's host names, made
// fresh at every start so that no key is ever kept in the source tree.
#include <string>
#include <vector>

namespace mirvo::standin {

struct TlsMaterial {
  std::string ca_pem;    // the CA certificate clients trust
  std::string cert_pem;  // server certificate followed by the CA
  std::string key_pem;   // server private key
};

// `names` are DNS names or IPv4 addresses for the subjectAltName.
bool make_tls_material(const std::vector<std::string>& names, TlsMaterial& out, std::string* error);

}  // namespace mirvo::standin
