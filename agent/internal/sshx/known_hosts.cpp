/*
 * Matches hosts and keys against the text of an OpenSSH known-hosts file, and builds lines to add
 * to it. forEachEntryFor walks the file line by line, splits the fields and takes off an @ marker.
 * It hands each line whose host field matches the lookup name to a callback. hostsFieldMatches
 * decides the match through a hashed HMAC-SHA1 entry or a comma list of glob patterns. Callers
 * always build the name with KnownHostsName first, so its case and port form agree with the file.
 */
#include "internal/sshx/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/base/text.h"

namespace nimbrook::sshx {

namespace {

// Runs of spaces and tabs separate fields; leading and trailing runs produce no empty field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view in) {
  // Length must be a nonzero multiple of 4; any other length, or a character EVP_DecodeBlock
  // rejects, gives nullopt.
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (in.ends_with("==")) {
    pad = 2;
  } else if (in.ends_with("=")) {
    pad = 1;
  }
  // EVP_DecodeBlock counts padding as output, so a four-character block ending in == returns 3;
  // removing the two pads leaves the one real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Glob with "*" and "?", as OpenSSH host patterns use them; linear backtracking on the last
// star only, so hostile patterns cannot blow up.
bool globMatch(std::string_view pattern, std::string_view name) {
  // star remembers the last * seen and mark the name position it was tried at; each mismatch after
  // it retries one name character further on.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hashedMatch(std::string_view entry, std::string_view name) {
  // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decodeBase64(rest.substr(0, bar));
  auto want = decodeBase64(rest.substr(bar + 1));
  // 20 bytes is the SHA-1 output size; any other length cannot be a match.
  if (!salt || !want || want->size() != 20) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac,
           &mac_len) == nullptr) {
    return false;
  }
  return mac_len == want->size() && std::memcmp(want->data(), mac, mac_len) == 0;
}

bool hostsFieldMatches(std::string_view field, std::string_view name) {
  if (field.starts_with("|1|")) return hashedMatch(field, name);
  bool matched = false;
  size_t i = 0;
  // The <= lets the text after the last comma be examined, even when it is empty; i then moves
  // past the end and the loop stops.
  while (i <= field.size()) {
    size_t comma = field.find(',', i);
    if (comma == std::string_view::npos) comma = field.size();
    std::string_view pat = field.substr(i, comma - i);
    i = comma + 1;
    if (pat.empty()) continue;
    bool negated = pat[0] == '!';
    if (negated) pat.remove_prefix(1);
    // Patterns are lower-cased here and names in KnownHostsName, so matching ignores ASCII case.
    if (globMatch(base::ToLowerASCII(pat), name)) {
      // A matching negated pattern rejects the whole field, whatever other patterns match and in
      // whatever order they stand.
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

struct Entry {
  std::string_view marker;
  std::string_view type;
  std::string_view key;
};

template <class Fn>
void forEachEntryFor(std::string_view content, const std::string& name, Fn fn) {
  size_t i = 0;
  while (i < content.size()) {
    size_t nl = content.find('\n', i);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(i, nl - i);
    i = nl + 1;
    auto fields = splitFields(line);
    // Blank lines, and lines whose first field starts with #, are skipped.
    if (fields.empty() || fields[0].starts_with("#")) continue;
    std::string_view marker;
    if (fields[0].starts_with("@")) {
      marker = fields[0];
      fields.erase(fields.begin());
    }
    // A line needs hosts, key type and key; any later fields, such as a comment, are ignored.
    if (fields.size() < 3) continue;
    if (!hostsFieldMatches(fields[0], name)) continue;
    fn(Entry{marker, fields[1], fields[2]});
  }
}

}  // namespace

std::string KnownHostsName(std::string_view host, int port) {
  std::string h = base::ToLowerASCII(host);
  if (port == 22) return h;
  return "[" + h + "]:" + std::to_string(port);
}

HostKeyMatch LookupKnownHost(std::string_view content, std::string_view host, int port,
                             const HostKey& key) {
  const std::string name = KnownHostsName(host, port);
  bool listed = false, known = false, revoked = false;
  forEachEntryFor(content, name, [&](const Entry& e) {
    // Type and blob are compared as text, together.
    const bool same = e.type == key.Type && e.key == key.Base64;
    if (e.marker == "@revoked") {
      revoked = revoked || same;
    } else if (e.marker.empty()) {
      listed = true;
      known = known || same;
    }
  });
  // A revoked match wins even over an unmarked line with the same key; Changed needs an unmarked
  // line for the host.
  if (revoked) return HostKeyMatch::Revoked;
  if (known) return HostKeyMatch::Known;
  return listed ? HostKeyMatch::Changed : HostKeyMatch::Unknown;
}

std::vector<std::string> KnownHostKeyTypes(std::string_view content, std::string_view host,
                                           int port) {
  std::vector<std::string> out;
  forEachEntryFor(content, KnownHostsName(host, port), [&](const Entry& e) {
    if (!e.marker.empty()) return;
    std::string t(e.type);
    // A linear search keeps the first-seen order and drops repeats from later lines.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  });
  return out;
}

std::string KnownHostsLine(std::string_view host, int port, const HostKey& key) {
  // The plain name is written, never a hashed one.
  return KnownHostsName(host, port) + " " + key.Type + " " + key.Base64 + "\n";
}

}  // namespace nimbrook::sshx
