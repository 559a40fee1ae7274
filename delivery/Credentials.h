#pragma once
// The share's credentials, kept out of the INI file: a file beside it named after the program
// (telq-recorder.credentials) in mount.cifs's form, one `key=value` a line: username, password,
// domain. Others may not read it.
#include <optional>
#include <string>

namespace telq::delivery {

struct Credentials {
    std::string username;
    std::string password;
    std::string domain;
};

// "<folder>/<name without its last extension>.credentials", beside the INI file.
std::string credentialsPathFor(const std::string& iniPath);

struct CredentialsResult {
    // Unset when there is no file (the client's own defaults apply) or it was refused.
    std::optional<Credentials> credentials;
    // Why the file was refused; empty when it was read or is absent. Never contains the password.
    std::string error;
};

CredentialsResult readCredentials(const std::string& path);

} // namespace telq::delivery
