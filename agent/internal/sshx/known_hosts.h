#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrook::sshx {

// A server's public host key as known-hosts lines carry it.
struct HostKey {
  std::string Type;    // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
  std::string Base64;  // the key blob in base64
};

enum class HostKeyMatch {
  Known,    // listed for this host with this key
  Unknown,  // the host is not listed at all
  Changed,  // the host is listed, but never with this key
  Revoked,  // the key is marked @revoked for this host
};

// The name under which OpenSSH files a host: "host" on port 22, "[host]:port" otherwise;
// lower-cased.
std::string KnownHostsName(std::string_view host, int port);

// Looks the host and key up in the content of an OpenSSH known-hosts file: plain and hashed
// ("|1|salt|hash") host names, patterns with "*", "?" and "!" negation, "@revoked" lines;
// "@cert-authority" lines are passed over. Never fails on malformed lines (they are skipped).
HostKeyMatch LookupKnownHost(std::string_view content, std::string_view host, int port,
                             const HostKey& key);

// The key types the file lists for the host, in file order without repeats (to steer host
// key negotiation towards a key we can verify).
std::vector<std::string> KnownHostKeyTypes(std::string_view content, std::string_view host,
                                           int port);

// "name type base64\n" for appending.
std::string KnownHostsLine(std::string_view host, int port, const HostKey& key);

}  // namespace nimbrook::sshx
