#pragma once

#include <string>
#include <string_view>

namespace nimbrook::drivers {

// What stands in a masked value's place.
inline constexpr std::string_view kRedacted = "<redacted>";

// Router text made safe to copy into job logs, results, errors and agent logs; the one masking
// rule of every driver. A secret's word is known by its family: its last part, split at "-",
// "_" or a camel-case hump and with numbers at its end left aside, is "password", "secret",
// "key", "psk" or "passphrase" ("authentication-key", "tcp-md5-key", "wpa-psk", "static-key-0",
// JSON "authKey", "sharedSecret"), or "value" right after such a part (Junos
// "plain-text-password-value"), in any letter case; also "key-string", RIP's "authentication
// string", first-hop redundancy's "authentication text", IOS XR's "text-authentication". A
// public key ("public-key", "publicKey") is none. It counts only as a whole word, never inside
// an identifier ("hotkey", "key-chain"), and before a blank only when written as routers print a
// keyword: lower case with camel humps, or the family word alone in any case ("SECRET"); a name
// the operator chose ("route-map RM-KEY permit 10") has no value, nor has the word right after a
// keyword that names a list, a policy or a key chain ("route-map", "prefix-list",
// "[...]community-list [standard|expanded]", "as-path access-list", "policy-statement",
// "route-policy", "prefix-set", "community-set", "key chain", "key-chain": "route-map nbrk-key
// permit 10"), nor a word written as an attribute's value (RouterOS "auth-method=pre-shared-key
// peer=p1"), nor "key" of "key chain". After it, the value becomes "<redacted>", whole:
//   - separated by "=" (RouterOS "tcp-md5-key=v", API word "=password=v") or as a JSON member
//     ("password": "v"), the value following at once (a JSON object or array is searched on);
//     or by blanks, past the words that say how the value is written (its form: an encryption
//     type "password 7 0822...", "level N", a key id and its hash "message-digest-key 1 sha384
//     7 ...", "md5", "clear", "encrypted", "plaintext-password", "ascii", Junos "type md5 value"
//     and the like, in one table in redact.cpp). A form counts as one only when a value follows
//     it on its line: "isis password md5" at a line's end has "md5" as its value. A "{" ending
//     the line opens a block whose first line holds the form and the value ("password {" then
//     "md5 v"); a block whose first line starts otherwise is searched on as any text. Where the
//     word so reached is itself a secret's word with a value on its line (Junos "key 0 secret
//     v"), the search starts again at that word, so it stays and its value goes; where a bare
//     value runs to the line's end, it takes that word with it. An encryption type and a second
//     value after the first on its line go too (MACsec "key CKN 7 v");
//   - "double-quoted" up to the closing unescaped quote (backslash escapes; a backslash before a
//     line break continues the value, as a RouterOS export wraps it), also as \"...\" inside a
//     quoted command; 'single-quoted' up to the closing quote (no escapes; a shell's '\'' stays
//     inside); &quot;XML-escaped&quot; up to the closing entity (Junos's \&quot; escapes one).
//     A closing quote with more of the word right after it ("Xq"Zr...", a quote inside the value
//     left unescaped) closed nothing: the value runs to the last quote of its kind on the line,
//     else to the next blank. Unterminated, to the line's end;
//   - otherwise up to the next blank (space, tab, CR, LF), whatever quotes it holds; where a
//     value is one word, inside a RouterOS attribute's double-quoted value (comment="...
//     password v ...") or a JSON string value, up to that value's closing quote too.
// First-hop redundancy and NHRP "authentication" ("standby 10 authentication v", "vrrp 2
// [peer] authentication v", "ip nhrp authentication v") take the next word unless it says how
// ("md5", "key-chain", "text"...); OSPFv3 "ipsec spi N [esp ALG [LEN] [T] v] md5|sha1 [T] v"
// masks each key.
// Secrets of a fixed syntax, always one word: SNMP communities ("snmp-server community v",
// "snmp-server host ADDRESS [vrf V] [informs|traps] [version N [auth|noauth|priv]] v", Junos
// and VyOS "community v" on an "snmp" line or inside an "snmp {" block, and there any word of
// the community family, "community-name v" and Junos "trap-group v"; such a word as a whole
// quoted element of a list on one line with an element "snmp" before it, v being the next
// element (a VyOS path: ["service", "snmp", "community", "v", ...], ['service', 'snmp',
// 'trap-target', 'A', 'community', 'v']); RouterOS "name=v" of the "/snmp community" menu and
// "trap-community=v" of "/snmp"),
// and SNMPv3 "auth sha v", "priv aes 128 v" (md5 and the sha and des/aes kinds), past
// "encrypted" or "clear". A JSON document is read by its nesting, across lines: inside a member
// "snmp" (after any module prefix), the value of a member of the community family (SR Linux
// "community": "v"), the scalars of its array, the names and scalar values of its object's
// members (VyOS "community": {"v": {...}}), and the key ("name", "...-name") of the objects in
// its array. A BGP community ("set community 65000:1", Junos policy-options
// "community C members ...", a JSON "community" outside "snmp") is no secret and stays.
// An XML element's name is no such word. The word, the separator, the forms and the text after
// the value stay. XML text (Markup::kXml) also has the text of every element of the secret
// family masked, children and all (up to its closing tag, else the next tag); inside <snmp>,
// the text of an element of the community family and of such an element's key child
// ("<community><name>v</name>", "<trap-group><group-name>v</group-name>"). A value that starts
// "<redacted>" is taken as masked already, and the context is read from the masked text, so masking
// twice gives what masking once gave. Total; linear in the text.
//
// Secrets of other shapes: a password's word before a colon and blanks with a value after it on
// its line ("password: v", "Password: v"; a bare "Password:" prompt stays); an HTTP
// "Authorization: Bearer v" or "Basic v", "Proxy-Authorization" alike (also as a JSON
// member); MACsec "cak v", whichever of "ckn N" and "cak v" comes first after "pre-shared-key"
// (the name N stays); a secret's word as a whole quoted element of a list (a VyOS path: ["...",
// "plaintext-password", "v"], ['...', 'password', 'v']), whose value is the next element past
// form elements, the search going on after it; and the body of every PEM private key (RSA, EC,
// ENCRYPTED, OPENSSH, plain), from its begin line to its end line, else to the text's end
// (certificates and public keys stay).
//
// Numbers and words where a secret would stand that name something else stay, and only these:
// the id in "ntp server|peer ADDRESS ... key N" (Junos "set system ntp server ... key N"),
// "ntp trusted-key N [- M]", a line "key N" with nothing after N whose parent line (the nearest
// one above with less indentation, seen in the same text) is "key chain NAME";
// "crypto key generate|zeroize ..." ("import" and "export" are masked to the line's end: their
// passphrase is the last word); Junos "system login password" option names ("minimum-length",
// "format", "change-type" ...); IOS's line "% Password expiry warning". Any other number after
// "key" may be an encryption type or an all-digit secret and is read as such.
//
// Where a bare value ends is the dialect's: most take one word, while IOS command lines take the
// rest of the line as a password or key, embedded blanks included.
enum class BareValue { ToBlank, ToLineEnd };
// XML text (a NETCONF reply) is read afresh after every tag, so that a caller that then masks
// whole elements' text changes nothing in how the text after them reads, and masking the result
// again still changes nothing; a "<" there is always markup, so a bare value ends at it.
enum class Markup { kNone, kXml };
// Whether an attribute's or a member's name names a secret, by the family rule above (after the
// last "." of a path: "ospf.key"); for masking by attribute, where a value is known by its name.
bool SecretName(std::string_view name);

std::string RedactSecrets(std::string_view text, BareValue bare = BareValue::ToBlank,
                          Markup markup = Markup::kNone);

}  // namespace nimbrook::drivers
