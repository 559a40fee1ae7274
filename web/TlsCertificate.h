#pragma once
// The web archive's certificate: the one the settings name, or a self-signed one made at the
// first start in the state folder and kept there (its key readable by the service alone). Users
// compare its SHA-256 fingerprint with the one their browser shows.
#include <string>

namespace telq::web {

struct TlsCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string fingerprint; // SHA-256 of the certificate, "AB:CD:…" as browsers show it
    bool made = false;       // made just now
    std::string error;       // why there is none
};

// The state folder's self-signed pair.
std::string madeCertificatePath(const std::string& stateDir);
std::string madeKeyPath(const std::string& stateDir);

// From `certificateFile` and `keyFile` when both are set; otherwise the state folder's pair,
// made first when it is not there. `names` go into a made certificate (host names and
// addresses, comma separated).
TlsCertificate loadCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& stateDir, const std::string& names);

// The SHA-256 fingerprint of the first certificate of a PEM text; empty when there is none.
std::string certificateFingerprint(const std::string& pem);

} // namespace telq::web
