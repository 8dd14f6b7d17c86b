/*
 * Tests the router credential store end to end: parsing the YAML auth file into an AuthFile of
 * RouterCredential entries, the AuthFile helpers, atomic saves with tight modes, and loads and
 * lookups that prefer a sealed copy over the plaintext file. The store tests run in the temporary
 * directory of TempDirTest, where dir_ is the directory, path_ the plaintext file, sealed_ the
 * sealed copy and key_ its key file; table tests call TearDown then SetUp between cases so each
 * case starts from an empty directory. Process-wide hooks (SetStoreClock, SetStoreReadHook,
 * SetAtomicWriteFault) are installed and then reset to nullptr by the test that sets them, so
 * later tests see the default behaviour. StoreCountsForTest exposes running read and parse
 * counters, which tests compare as differences before and after.
 */
#include "internal/auth/auth.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth_test_util.h"
#include "internal/base/clock.h"
#include "internal/base/files.h"
#include "internal/base/logger.h"

namespace nimbrook::auth {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::Exists;
using testutil::Mode;
using testutil::ReadAll;
using testutil::ThreeRouters;
using testutil::WriteFile;

// Collects the RouterID of each entry in file order, keeping duplicates and empty ids, so a test
// can check which entries a load produced without comparing every field.
std::vector<std::string> IDs(const AuthFile& set) {
  std::vector<std::string> ids;
  for (const auto& r : set.Routers) ids.push_back(r.RouterID);
  return ids;
}

// Table test of the plaintext format: which documents give an empty set, how scalar values become
// text, and the path-qualified messages for shape errors.
TEST(ParseAuthFile, ReadsTheFileFormat) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<RouterCredential> want;
    // An empty string also counts as a failure case; every message contains it, so those cases
    // only require that parsing fails.
    const char* err;  // substring of the failure, or nullptr
  };
  // Credential initializers list RouterID, Username, Password, key file and token in that order.
  // In the numbers case, username 1.5 is second and password true third, and the id 0123 keeps its
  // leading zero, so scalars are kept as their source text rather than converted. A repeated key
  // is an error reported with both line numbers, even inside one entry.
  const Case cases[] = {
      {"empty file", "", {}, nullptr},
      {"comment only", "# nothing yet\n", {}, nullptr},
      {"no routers key", "other: 1\n", {}, nullptr},
      {"null routers", "routers:\n", {}, nullptr},
      {"empty list", "routers: []\n", {}, nullptr},
      {"all fields, unknown keys skipped",
       "# comment\nversion: 9\nrouters:\n  - router_id: r1\n    username: u\n    password: p\n"
       "    ssh_key_file: /k\n    api_token: t\n    extra: x\n",
       {{"r1", "u", "p", "/k", "t"}},
       nullptr},
      {"absent and null values are empty",
       "routers:\n  - router_id: r1\n    password: ~\n    username:\n    api_token: null\n",
       {{"r1", "", "", "", ""}},
       nullptr},
      {"quoted null is text",
       "routers:\n  - router_id: r1\n    password: \"null\"\n",
       {{"r1", "", "null", "", ""}},
       nullptr},
      {"numbers and booleans read as their text",
       "routers:\n  - router_id: 0123\n    password: true\n    username: 1.5\n",
       {{"0123", "1.5", "true", "", ""}},
       nullptr},
      {"file order and duplicates kept",
       "routers:\n  - router_id: b\n  - router_id: a\n  - router_id: b\n",
       {{"b", "", "", "", ""}, {"a", "", "", "", ""}, {"b", "", "", "", ""}},
       nullptr},
      {"top level list", "- router_id: r1\n", {}, "expected a mapping at the top level"},
      {"routers is text", "routers: r1\n", {}, "routers: expected a list"},
      {"entry is a list", "routers:\n  - [r1]\n", {}, "routers[0]: expected a mapping"},
      {"field is a mapping",
       "routers:\n  - router_id: r1\n    password: {a: 1}\n",
       {},
       "routers[0].password: expected a text value"},
      {"repeated password in an entry",
       "routers:\n  - router_id: r1\n    password: first\n    password: second\n",
       {},
       "line 4: key \"password\" appears twice (first on line 3)"},
      {"repeated routers key",
       "routers: []\nrouters:\n  - router_id: r1\n",
       {},
       "line 2: key \"routers\" appears twice (first on line 1)"},
      {"broken syntax", "routers: [\n", {}, ""},
      {"bad indentation", "routers:\n  - router_id: r1\n   username: x\n", {}, ""},
  };
  // SCOPED_TRACE adds the case name to any failure below, so a failing row can be identified in
  // the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::parseAuthFile(c.yaml);
    if (c.err != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.err));
      // A failure case stops here; the expected set is only compared for documents that must
      // parse.
      continue;
    }
    // Prints the parser's message when a document that should be valid is rejected.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Routers, c.want);
  }
}

// The file is read from the parser's events unless the tree is needed; both readings must
// agree on every document, valid or not: the same set, or the same error.
TEST(ParseAuthFile, EventsAndTreeAgree) {
  // Hand-picked edge cases: null and empty documents, flow and block styles, quoted keys, tags,
  // complex and null keys, anchors and aliases, duplicate keys in foreign mappings, wrong value
  // types, multi-document streams, syntax errors, block scalars and escapes.
  std::vector<std::string> docs = {
      "",
      "~\n",
      "''\n",
      "routers:\n",
      "routers: ~\n",
      "routers: []\n",
      "routers: {}\n",
      "routers:\n  -\n  - ~\n  - router_id: a\n",
      "routers: [{router_id: a, password: p}, {router_id: b}]\n",
      "\"routers\":\n  - \"router_id\": a\n    'password': p\n",
      "!!map {routers: !!seq [{router_id: !!str 1, password: !!binary aGk=}]}\n",
      "routers:\n  - router_id: a\n    extra: {x: [1, {y: 2}], z: ~}\n    ? [complex]\n    : v\n",
      "routers:\n  - router_id: a\n    ~: nothing\n    username: u\n",
      "x: &anchor {a: 1}\nrouters:\n  - router_id: a\n",
      "defaults: &d {username: shared}\nrouters:\n  - *d\n  - router_id: b\n",
      "routers:\n  - router_id: &id a\n    username: *id\n",
      "routers:\n  - router_id: a\n    password: [p]\n    username: {u: 1}\n",
      "routers:\n  - router_id: a\n    password: {a: 1}\n    router_id: [b]\n",
      "routers:\n  - router_id: a\n    other: {k: 1, k: 2}\n",
      "other: {k: 1, k: 2}\nrouters: [1]\n",
      "a: {k: 1, k: 2}\nb: {j: 1, j: 2}\n",
      "routers: text\n",
      "routers:\n  - text\n",
      "routers:\n  - [list]\n",
      "- router_id: a\n",
      "plain text\n",
      "routers:\n  - router_id: a\n---\nrouters: [\n",
      "--- \nrouters:\n  - router_id: a\n...\n",
      "routers: [\n",
      "routers:\n  - router_id: a\n   username: x\n",
      "routers:\n  - router_id: \"unterminated\n",
      "routers:\n  - router_id: a\n    password: |\n      line1\n      line2\n",
      "routers:\n  - router_id: a\n    password: >-\n      folded\n      text\n",
      "routers:\n  - {router_id: \"\\u00fc\\t\", password: 'it''s'}\n",
      "# only a comment\n",
      "routers:\n  - router_id: a\nrouters:\n  - router_id: b\n",
  };
  // Damaged copies of a typical file: every byte dropped, doubled or replaced in turn.
  const std::string base =
      "routers:\n  - router_id: r1\n    username: admin\n    password: \"p: #1\"\n"
      "  - {router_id: r2, api_token: t}\n";
  // For a base of N bytes this adds 13 documents per position, 13 × N in all: one with byte i
  // deleted, one with it doubled, and eleven with it replaced.
  for (size_t i = 0; i < base.size(); ++i) {
    docs.push_back(base.substr(0, i) + base.substr(i + 1));
    // The prefix ends with byte i and the suffix starts with it, so byte i appears twice; at i = 0
    // the text begins "rrouters:".
    docs.push_back(base.substr(0, i + 1) + base.substr(i));
    // The replacement characters are YAML indicators and whitespace, chosen to turn valid text
    // into lists, mappings, anchors, aliases, quotes, comments, complex keys and tags.
    for (char c : {'-', ':', '[', '{', '&', '*', '"', ' ', '#', '?', '!'}) {
      std::string d = base;
      d[i] = c;
      docs.push_back(d);
    }
  }
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    auto got = internal::parseAuthFile(doc);
    auto tree = internal::parseAuthFileTree(doc);
    // On a mismatch, the message from whichever side failed is printed, since only that side has
    // an error to show.
    ASSERT_EQ(got.has_value(), tree.has_value())
        << (got ? "" : got.error().message()) << (tree ? "" : tree.error().message());
    if (got) {
      EXPECT_EQ(*got, *tree);
    } else {
      // Failure texts must match exactly, not just both be failures, so the event and tree readers
      // report the same fault.
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
}

TEST(AuthFileMethods, FindUpsertAndConfiguredIDs) {
  // Entry 0 and entry 3 share id "a", and entry 1 has an empty id, to test how duplicates and
  // blank ids are handled.
  AuthFile set{{{"a", "u1", "p1", "", ""},
                {"", "orphan", "", "", ""},
                {"b", "u2", "p2", "", ""},
                {"a", "u3", "p3", "", ""}}};
  // The empty id is left out, but the duplicate "a" is listed twice in file order.
  EXPECT_THAT(set.ConfiguredRouterIDs(), ElementsAre("a", "b", "a"));
  EXPECT_THAT(AuthFile{}.ConfiguredRouterIDs(), IsEmpty());

  // Find returns a pointer to the first matching entry, or nullptr when none matches.
  RouterCredential* a = set.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Username, "u1");  // the first of the duplicates
  // Writing through the pointer changes the stored entry, because it points into Routers and not
  // at a copy.
  a->Password = "changed";       // a reference into the set
  EXPECT_EQ(set.Routers[0].Password, "changed");
  EXPECT_EQ(set.Find("A"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(set.Find("missing"), nullptr);

  // An existing id: all five fields replaced, empty ones included, first duplicate only.
  EXPECT_TRUE(set.Upsert({"a", "new", "", "/key", ""}));
  EXPECT_EQ(set.Routers[0], (RouterCredential{"a", "new", "", "/key", ""}));
  // Only the first duplicate is replaced; the later "a" at index 3 keeps its old username.
  EXPECT_EQ(set.Routers[3].Username, "u3");
  // A new id goes last.
  EXPECT_FALSE(set.Upsert({"c", "u4", "p4", "", ""}));
  ASSERT_EQ(set.Routers.size(), 5u);
  EXPECT_EQ(set.Routers.back().RouterID, "c");
}

// Adds nothing to TempDirTest; it groups the store tests under one name.
class StoreTest : public testutil::TempDirTest {};

// Load gives an empty set for a missing file. A parse error or a read error is prefixed with what
// failed and the path.
TEST_F(StoreTest, LoadMissingCorruptAndUnreadable) {
  auto missing = Load(path_);
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_TRUE(missing->Routers.empty());

  WriteFile(path_, "routers: [\n");
  auto corrupt = Load(path_);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_THAT(corrupt.error().message(), HasSubstr("parsing auth file " + path_ + ": "));

  std::string as_dir = dir_ + "/dir.yaml";
  // A directory at the path makes the read fail for a reason other than absence, so the error must
  // not count as not-exist.
  ASSERT_EQ(::mkdir(as_dir.c_str(), 0700), 0);
  auto unreadable = Load(as_dir);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), HasSubstr("reading auth file " + as_dir + ": "));
  EXPECT_FALSE(unreadable.error().IsNotExist());
}

// A FIFO given as the credential file used to block the start-up probe for ever in open.
TEST_F(StoreTest, FifoFailsAtOnce) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // The load runs on another thread, so a blocking open shows up as a timeout rather than a hung
  // test.
  auto pending = std::async(std::launch::async,
                            [this] { return LoadPreferEncrypted(path_, path_ + ".key", nullptr); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the write end without blocking lets a reader stuck in open return, so the future can
    // finish before the test fails.
    int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // release the stuck reader
    if (w >= 0) ::close(w);
    FAIL() << "loading blocked";
  }
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  // The whole message is fixed: the open step reports that the path is not a regular file, wrapped
  // in the auth-file read prefix.
  EXPECT_EQ(got.error().message(),
            "reading auth file " + path_ + ": open " + path_ + ": not a regular file");
}

// Save creates missing parent directories with mode 0700, writes the file with mode 0600, and
// writes every field of every entry.
TEST_F(StoreTest, SaveWritesTheFormatAtomicallyWithTightModes) {
  // Nested directories that do not exist yet come out 0700; the file 0600.
  std::string nested = dir_ + "/etc/nimbrook-agent/auth.yaml";
  // This password contains ": #", which must be quoted to survive as text, as the expected output
  // shows.
  AuthFile set{{{"r1", "admin", "p: #1", "", ""}}};
  ASSERT_TRUE(Save(nested, set).has_value());
  EXPECT_EQ(Mode(dir_ + "/etc"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/etc/nimbrook-agent"), 0700u);
  EXPECT_EQ(Mode(nested), 0600u);
  // Empty fields are written as "" rather than left out, so each entry always shows all five keys.
  EXPECT_EQ(ReadAll(nested),
            "routers:\n"
            "  - router_id: r1\n"
            "    username: admin\n"
            "    password: \"p: #1\"\n"
            "    ssh_key_file: \"\"\n"
            "    api_token: \"\"\n");

  // An existing directory keeps its mode; an old file's looser mode is not carried over, and
  // comments and foreign keys of the old file are gone.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The old file has a comment, a foreign key and mode 0644; Save replaces it whole and does not
  // merge anything from it.
  WriteFile(path_, "# operator notes\nextra: 1\nrouters:\n  - router_id: old\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  // The existing directory keeps 0755; only directories that Save creates get 0700.
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(path_), 0600u);
  std::string text = ReadAll(path_);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("#")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("extra")));
  auto back = Load(path_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ThreeRouters());

  ASSERT_TRUE(Save(path_, AuthFile{}).has_value());
  // An empty set is written as an explicit empty flow list under routers.
  EXPECT_EQ(ReadAll(path_), "routers:\n  []\n");
  // No temporary or other files are left in the directory apart from the expected names.
  EXPECT_THAT(testutil::OtherNames(dir_, {"auth.yaml", "etc"}), IsEmpty());
}

// A failed Save leaves no temporary file behind, and its error names the step that failed.
TEST_F(StoreTest, FailedSaveLeavesTheOldStateAndNoTemporary) {
  // The target is a directory: the final rename fails.
  std::string target = dir_ + "/taken";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  // The temporary file is written beside the target as ".<name>.tmp-…". Renaming it onto an
  // existing directory fails at the last step.
  auto s = Save(target, ThreeRouters());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("rename " + dir_ + "/.taken.tmp-"));
  EXPECT_THAT(s.error().message(), HasSubstr(" -> " + target + ": "));
  // The temporary file is removed after the failed rename; only the directory that was already
  // there remains.
  EXPECT_THAT(testutil::OtherNames(dir_, {"taken"}), IsEmpty());

  // A parent that is a file: the directory cannot be made.
  WriteFile(dir_ + "/file", "x");
  // A parent path that runs through a regular file cannot be created, so Save fails while creating
  // the target's directory.
  auto d = Save(dir_ + "/file/sub/auth.yaml", ThreeRouters());
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(),
              ::testing::StartsWith("creating auth file directory " + dir_ + "/file/sub: "));
}

// A sealed copy of set made from a side file, so the plaintext file stays the test's own.
void SealSet(const std::string& dir, const AuthFile& set, const std::string& sealed,
             const std::string& key) {
  // Writes the set to a side file, seals that into sealed with key, and removes the side file, so
  // path_ is left untouched. The ASSERTs return only from this helper, so callers continue after a
  // failure.
  std::string side = dir + "/side.yaml";
  ASSERT_TRUE(Save(side, set).has_value());
  auto n = EncryptAuthFile(side, sealed, key);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(::unlink(side.c_str()), 0);
}

// One recorded warn call: the message and its key/value attributes, kept in order.
struct Warning {
  std::string msg;
  std::vector<std::pair<std::string, base::Json>> attrs;
};

// Builds a WarnFunc that appends each call to *into; the vector must outlive every call of the
// returned function.
WarnFunc Recorder(std::vector<Warning>* into) {
  return [into](std::string_view msg, const std::vector<base::Attr>& attrs) {
    Warning w{std::string(msg), {}};
    for (const auto& a : attrs) w.attrs.emplace_back(a.key, a.value);
    into->push_back(std::move(w));
  };
}

// The exact text of the warning for a plaintext store that has entries.
const char kWarning[] =
    "auth.yaml is plaintext — run `nimbrook-agent --encrypt-auth` to seal it "
    "(brambleshore/nimbrook#546)";

// Table test of which source LoadPreferEncrypted uses: the sealed copy when it opens, the
// plaintext file when the key file is missing, and an error otherwise.
TEST_F(StoreTest, LoadPreferEncryptedChoosesTheSource) {
  const AuthFile sealed_set{{{"sealed-1", "su", "sp", "", ""}, {"sealed-2", "", "", "", ""}}};
  // Flips the lowest bit of the middle byte (byte 20 of a 40-byte ciphertext) and re-encodes it,
  // so the file still parses and only authentication can detect the change.
  auto flip_ciphertext = [](YAML::Node& n) {
    std::string ct = testutil::B64Decode(n["ciphertext"].as<std::string>());
    ct[ct.size() / 2] ^= 0x01;
    n["ciphertext"] = testutil::B64Encode(ct);
  };
  // Builds the expected text when the case is checked, using the fixture paths at that time; both
  // key-mismatch cases share it.
  auto auth_failed = [this] {
    return "decrypting auth file " + sealed_ +
           ": authentication failed (likely cause: "
           "encryption key at " +
           key_ +
           " differs from the one used for encryption — restore "
           "the matching .key, or remove " +
           sealed_ +
           " and re-run `nimbrook-agent "
           "--encrypt-auth` to re-seal the plaintext): message authentication failed";
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> want_ids;
    size_t want_warnings;
    // An empty function means the load must succeed; otherwise the message must equal its result
    // exactly.
    std::function<std::string()> want_err;  // the whole message; empty: success
  };
  const Case cases[] = {
      {"nothing at all: empty set, no warning", [] {}, {}, 0, nullptr},
      {"plaintext only, three entries: one warning",
       [&] { Save(path_, ThreeRouters()); },
       {"r1", "r2", "r3"},
       1,
       nullptr},
      {"plaintext only, no entries: no warning", [&] { Save(path_, AuthFile{}); }, {}, 0, nullptr},
      {"sealed copy wins over a corrupt plaintext file",
       [&] {
         // The plaintext file cannot be parsed, so success shows it was never read once the sealed
         // copy opened.
         SealSet(dir_, sealed_set, sealed_, key_);
         WriteFile(path_, "routers: [\n");
       },
       {"sealed-1", "sealed-2"},
       0,
       nullptr},
      {"sealed copy wins with no plaintext file",
       [&] { SealSet(dir_, sealed_set, sealed_, key_); },
       {"sealed-1", "sealed-2"},
       0,
       nullptr},
      {"sealed copy without its key falls back to the plaintext file, with the warning",
       [&] {
         // Removing the key makes opening the sealed copy a not-exist error, which allows a
         // fallback to the plaintext file; that file has entries, so the warning is raised.
         SealSet(dir_, sealed_set, sealed_, key_);
         ::unlink(key_.c_str());
         Save(path_, ThreeRouters());
       },
       {"r1", "r2", "r3"},
       1,
       nullptr},
      {"sealed copy without its key and no plaintext file is an error",
       [&] {
         // With no key and no plaintext file to fall back to, the error names all three paths.
         SealSet(dir_, sealed_set, sealed_, key_);
         ::unlink(key_.c_str());
       },
       {},
       0,
       [&] {
         return "encrypted auth file " + sealed_ + " cannot be opened: its encryption key file " +
                key_ + " is missing, and there is no plaintext auth file " + path_ +
                " to fall back to";
       }},
      {"flipped ciphertext byte fails authentication, plaintext not consulted",
       [&] {
         // A readable plaintext file is present, but a failed authentication is an error, not a
         // reason to fall back.
         SealSet(dir_, sealed_set, sealed_, key_);
         testutil::EditSealed(sealed_, flip_ciphertext);
         Save(path_, ThreeRouters());
       },
       {},
       0,
       auth_failed},
      {"a different key file fails authentication",
       [&] {
         SealSet(dir_, sealed_set, sealed_, key_);
         // A 64-byte key file that is not the one used to seal, so decryption fails
         // authentication.
         WriteFile(key_, std::string(64, 'k'));
       },
       {},
       0,
       auth_failed},
      {"version 1 gets the re-seal guidance",
       [&] {
         SealSet(dir_, sealed_set, sealed_, key_);
         // Version 1 gets its own guidance message instead of falling back, even though a
         // plaintext file exists.
         testutil::EditSealed(sealed_, [](YAML::Node& n) { n["version"] = 1; });
         Save(path_, ThreeRouters());
       },
       {},
       0,
       [&] {
         return "encrypted auth file " + sealed_ +
                " is in v1 format (mTLS-key-derived, "
                "pre-#630). Cert rotation invalidates v1 files; please re-encrypt: 1) move " +
                sealed_ +
                " aside or delete it, 2) restore the plaintext auth.yaml, 3) run "
                "`nimbrook-agent --encrypt-auth` to re-seal under the new persistent-key scheme";
       }},
      {"version 3 is unsupported",
       [&] {
         SealSet(dir_, sealed_set, sealed_, key_);
         testutil::EditSealed(sealed_, [](YAML::Node& n) { n["version"] = 3; });
       },
       {},
       0,
       [&] { return "encrypted auth file " + sealed_ + ": unsupported version 3"; }},
      {"no version key reads as version 0",
       [&] { WriteFile(sealed_, "salt: AAAA\n"); },
       {},
       0,
       [&] { return "encrypted auth file " + sealed_ + ": unsupported version 0"; }},
  };
  // Each case gets a fresh directory, runs its setup, then loads once with a recorder and once
  // without one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown before SetUp clears what the previous case left, so cases cannot see each other's
    // files.
    TearDown();
    SetUp();
    c.setup();
    std::vector<Warning> warnings;
    auto got = LoadPreferEncrypted(path_, key_, Recorder(&warnings));
    if (c.want_err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_err());
      // None of these errors is a not-exist error, so a caller cannot mistake a broken store for
      // an absent one.
      EXPECT_FALSE(got.error().IsNotExist());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(IDs(*got), c.want_ids);
    }
    ASSERT_EQ(warnings.size(), c.want_warnings);
    // Only the cases that save ThreeRouters expect a warning, so the count attribute is always 3
    // here.
    if (c.want_warnings == 1) {
      EXPECT_EQ(warnings[0].msg, kWarning);
      ASSERT_EQ(warnings[0].attrs.size(), 2u);
      EXPECT_EQ(warnings[0].attrs[0].first, "path");
      EXPECT_EQ(warnings[0].attrs[0].second, path_);
      EXPECT_EQ(warnings[0].attrs[1].first, "router_credentials");
      EXPECT_EQ(warnings[0].attrs[1].second, 3);
    }
    // Without a warning function the outcome is the same.
    auto quiet = LoadPreferEncrypted(path_, key_, nullptr);
    EXPECT_EQ(quiet.has_value(), got.has_value());
  }
}

// Each edit damages one part of a valid sealed copy; the error must name the field and its size,
// or the decoding step that failed.
TEST_F(StoreTest, SealedCopyDamageIsReportedClearly) {
  struct Case {
    const char* name;
    std::function<void(YAML::Node&)> edit;
    // Salt must be 32 bytes and nonce 12. The ciphertext must be at least 16 bytes, the tag
    // length, so 15 is rejected before decryption.
    const char* want;  // the start of the message; "{s}" stands for the sealed path
  };
  const Case cases[] = {
      {"short salt", [](YAML::Node& n) { n["salt"] = testutil::B64Encode(std::string(31, 's')); },
       "encrypted auth file {s}: salt is 31 bytes, want 32"},
      {"long nonce", [](YAML::Node& n) { n["nonce"] = testutil::B64Encode(std::string(16, 'n')); },
       "encrypted auth file {s}: nonce is 16 bytes, want 12"},
      {"missing nonce", [](YAML::Node& n) { n.remove("nonce"); },
       "encrypted auth file {s}: nonce is 0 bytes, want 12"},
      {"ciphertext shorter than its tag",
       [](YAML::Node& n) { n["ciphertext"] = testutil::B64Encode(std::string(15, 'c')); },
       "encrypted auth file {s}: ciphertext is 15 bytes, shorter than its 16-byte "
       "authentication tag"},
      {"salt not base64", [](YAML::Node& n) { n["salt"] = "not base64!"; }, "decoding salt: "},
      {"nonce with stray padding", [](YAML::Node& n) { n["nonce"] = "AAAA=AAA"; },
       "decoding nonce: "},
      {"ciphertext cut short", [](YAML::Node& n) { n["ciphertext"] = "QUJDR"; },
       "decoding ciphertext: "},
      {"version not a number", [](YAML::Node& n) { n["version"] = "two"; },
       "parsing encrypted auth file {s}: "},
      {"not a mapping", [](YAML::Node& n) { n = YAML::Node(YAML::NodeType::Sequence); },
       "parsing encrypted auth file {s}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    SealSet(dir_, ThreeRouters(), sealed_, key_);
    testutil::EditSealed(sealed_, c.edit);
    std::string want = c.want;
    // Replaces the first "{s}" with the sealed path; no expected text holds more than one.
    if (auto at = want.find("{s}"); at != std::string::npos) want.replace(at, 3, sealed_);
    // LoadEncrypted is called directly, so there is no fallback that could hide the error.
    auto got = LoadEncrypted(sealed_, key_);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(want));
    EXPECT_FALSE(got.error().IsNotExist());
  }
}

// How key-file faults are reported, and which of them keep the not-exist flag that
// LoadPreferEncrypted needs before it falls back.
TEST_F(StoreTest, KeyFileProblemsWhenOpening) {
  SealSet(dir_, ThreeRouters(), sealed_, key_);
  // Missing key: still a not-exist error, so the store can fall back.
  ASSERT_EQ(::unlink(key_.c_str()), 0);
  auto missing = LoadEncrypted(sealed_, key_);
  ASSERT_FALSE(missing.has_value());
  // A missing key keeps the not-exist flag and adds a hint to seal first.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "reading encryption key file " + key_ + ": open " + key_ +
                                           ": no such file or directory (did you "
                                           "`--encrypt-auth` first?)");
  // Empty key: refused by key derivation, not a not-exist error.
  WriteFile(key_, "");
  auto empty = LoadEncrypted(sealed_, key_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "encryption key is empty");
  // A key path that cannot be read.
  ASSERT_EQ(::unlink(key_.c_str()), 0);
  // A directory at the key path gives a read error that is not a not-exist error.
  ASSERT_EQ(::mkdir(key_.c_str(), 0700), 0);
  auto unreadable = LoadEncrypted(sealed_, key_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(),
              ::testing::StartsWith("reading encryption key file " + key_ + ": "));
  EXPECT_FALSE(unreadable.error().IsNotExist());
  // And a missing sealed copy is the bare not-exist error of the read.
  auto none = LoadEncrypted(dir_ + "/none", key_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNotExist());
  EXPECT_EQ(none.error().message(), "open " + dir_ + "/none: no such file or directory");
}

// The outer value of LookupCredential carries store errors; the inner optional is empty when the
// id is not in the set.
TEST_F(StoreTest, LookupReadsTheStoreAfreshEveryTime) {
  AuthFile set{{{"a", "first", "p1", "", ""}, {"b", "", "", "", ""}, {"a", "second", "", "", ""}}};
  ASSERT_TRUE(Save(path_, set).has_value());

  auto a = LookupCredential(path_, key_, "a", nullptr);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(a->has_value());
  // With duplicates, the first "a" in file order is returned.
  EXPECT_EQ((*a)->Username, "first");
  auto none = LookupCredential(path_, key_, "zz", nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // An edit on disk shows at the next lookup.
  set.Routers[0].Password = "rotated";
  ASSERT_TRUE(Save(path_, set).has_value());
  EXPECT_EQ((*LookupCredential(path_, key_, "a", nullptr))->Password, "rotated");

  // Sealing switches lookups to the sealed copy, which then wins over later plaintext edits.
  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  ASSERT_TRUE(Save(path_, AuthFile{{{"a", "plain-edit", "", "", ""}}}).has_value());
  std::vector<Warning> warnings;
  auto sealed = LookupCredential(path_, key_, "a", Recorder(&warnings));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ((*sealed)->Password, "rotated");
  EXPECT_TRUE(warnings.empty());

  // A damaged store fails the lookup.
  WriteFile(sealed_, "version: 2\n");
  auto broken = LookupCredential(path_, key_, "a", nullptr);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message(), HasSubstr("salt is 0 bytes"));
}

// The clock the store compares file times with, far enough ahead that every file counts as
// settled: the stamps alone then decide, so a test can count reads.
class SettledClock {
 public:
  // Installs a fake clock ten minutes ahead as the store's clock; the destructor removes it, so
  // the object must outlive every lookup that relies on it.
  SettledClock() : clock_(std::chrono::system_clock::now() + std::chrono::minutes(10)) {
    internal::SetStoreClock(&clock_);
  }
  ~SettledClock() { internal::SetStoreClock(nullptr); }

 private:
  base::FakeClock clock_;
};

// Lookups on unchanged files use the parsed set: the files are read and parsed once, however
// many routers are looked up.
TEST_F(StoreTest, UnchangedFilesAreParsedOnce) {
  // With the settled clock, unchanged file stamps alone let the store reuse its parsed set.
  SettledClock settled;
  AuthFile set;
  for (int i = 0; i < 500; ++i) {
    set.Routers.push_back({"r" + std::to_string(i), "u", "p" + std::to_string(i), "", ""});
  }
  // A second "r7" is appended after the 500 unique entries; lookups must still return the first
  // one.
  set.Routers.push_back({"r7", "second", "", "", ""});
  ASSERT_TRUE(Save(path_, set).has_value());

  // The first pass reads the plaintext file; the second seals the file and removes the plaintext,
  // so only the sealed copy is left.
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plaintext");
    if (sealed) {
      ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
      ASSERT_EQ(::unlink(path_.c_str()), 0);
    }
    const auto before = internal::StoreCountsForTest();
    // Three rounds of 500 lookups, two more lookups and one full load still add exactly one read
    // and one parse per pass.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 500; ++i) {
        auto got = LookupCredential(path_, key_, "r" + std::to_string(i), nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->Password, "p" + std::to_string(i));
      }
    }
    EXPECT_EQ((*LookupCredential(path_, key_, "r7", nullptr))->Username, "u");  // the first
    // "r500" is not in the set, so the result succeeds with an empty optional.
    EXPECT_FALSE(LookupCredential(path_, key_, "r500", nullptr)->has_value());
    auto all = LoadPreferEncrypted(path_, key_, nullptr);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, set);
    const auto after = internal::StoreCountsForTest();
    EXPECT_EQ(after.reads - before.reads, 1u);
    EXPECT_EQ(after.parses - before.parses, 1u);
  }

  // A damaged store is an answer too: it fails every lookup without being read again.
  testutil::EditSealed(sealed_, [](YAML::Node& n) { n["version"] = 3; });
  const auto before = internal::StoreCountsForTest();
  for (int i = 0; i < 3; ++i) {
    auto got = LookupCredential(path_, key_, "r1", nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "encrypted auth file " + sealed_ + ": unsupported version 3");
  }
  EXPECT_EQ(internal::StoreCountsForTest().parses - before.parses, 1u);
}

// Every kind of change on disk shows at the very next lookup, including a rewrite in place
// that keeps the size and falls within the same tick of the file system's clock.
TEST_F(StoreTest, EveryEditShowsAtTheNextLookup) {
  // Reduces a lookup to one string: "error: " plus the message, "none" for a missing id, or the
  // password.
  auto password = [this](const std::string& id) -> std::string {
    auto got = LookupCredential(path_, key_, id, nullptr);
    if (!got) return "error: " + got.error().message();
    return got->has_value() ? (*got)->Password : "none";
  };
  // p1, p2 and p3 have the same length, so in-place rewrites keep the file size, and only content
  // or timing can show the change.
  const std::string entry = "routers:\n  - router_id: a\n    password: ";
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string want;
  };
  // Steps run in order, each building on the files the previous one left. The sealed copy wins
  // while its key opens it, and the plaintext file is used again when the key or the sealed copy
  // is removed.
  const std::vector<Step> steps = {
      {"first file", [&] { WriteFile(path_, entry + "p1\n"); }, "p1"},
      {"rewritten in place, same size", [&] { WriteFile(path_, entry + "p2\n"); }, "p2"},
      {"again at once", [&] { WriteFile(path_, entry + "p3\n"); }, "p3"},
      {"replaced by a rename",
       [&] {
         Save(path_, AuthFile{{{"a", "", "p4", "", ""}}});
       },
       "p4"},
      {"sealed copy appears",
       [&] {
         SealSet(dir_, AuthFile{{{"a", "", "s1", "", ""}}}, sealed_, key_);
       },
       "s1"},
      {"plaintext edits no longer count", [&] { WriteFile(path_, entry + "p5\n"); }, "s1"},
      {"key file removed: the plaintext file again", [&] { ::unlink(key_.c_str()); }, "p5"},
      {"another key file: the sealed copy no longer opens",
       [&] { WriteFile(key_, std::string(64, 'k')); }, "error: decrypting auth file " + sealed_},
      {"sealed copy removed", [&] { ::unlink(sealed_.c_str()); }, "p5"},
      {"plaintext file removed", [&] { ::unlink(path_.c_str()); }, "none"},
      {"file back", [&] { WriteFile(path_, entry + "p6\n"); }, "p6"},
      {"mode changed only", [&] { ::chmod(path_.c_str(), 0640); }, "p6"},
  };
  // Each step is looked up twice, so a cached answer from the first lookup must also be current.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    EXPECT_THAT(password("a"), ::testing::StartsWith(step.want));
    EXPECT_THAT(password("a"), ::testing::StartsWith(step.want));
  }
}

// Within a file system clock tick a change may leave every stamp as it was: lookups then
// compare the bytes until the files have settled, and parse only when the bytes differ.
TEST_F(StoreTest, FreshFilesAreComparedUntilTheySettle) {
  // Without the settled clock, the new file counts as fresh: three lookups read it three times but
  // parse it once, because the bytes are unchanged.
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  const auto start = internal::StoreCountsForTest();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(LookupCredential(path_, key_, "r1", nullptr).has_value());
  auto fresh = internal::StoreCountsForTest();
  EXPECT_EQ(fresh.reads - start.reads, 3u);
  EXPECT_EQ(fresh.parses - start.parses, 1u);

  // Once the clock is moved ahead, one more read confirms the bytes, and after that the stamps are
  // trusted.
  SettledClock settled;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(LookupCredential(path_, key_, "r1", nullptr).has_value());
  auto later = internal::StoreCountsForTest();
  EXPECT_EQ(later.reads - fresh.reads, 1u);  // once more, then the stamps vouch
  EXPECT_EQ(later.parses - fresh.parses, 0u);
}

// A file that changes while it is read is read again; what a lookup returns is always one
// whole version of the file.
TEST_F(StoreTest, FileChangedWhileReadIsReadAgain) {
  SettledClock settled;
  ASSERT_TRUE(Save(path_, AuthFile{{{"a", "", "old", "", ""}}}).has_value());
  int reads = 0;
  // The hook runs on each store read. On the first read it saves a longer version, so the file
  // changes during that read.
  internal::SetStoreReadHook([&] {
    if (reads++ == 0) Save(path_, AuthFile{{{"a", "", "new-and-longer", "", ""}}});
  });
  auto got = LookupCredential(path_, key_, "a", nullptr);
  // The hook is removed before any ASSERT can return, so it cannot outlive the locals it captures.
  internal::SetStoreReadHook(nullptr);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Password, "new-and-longer");
  // Two reads: the changed file was read once more and the second, stable version is returned.
  EXPECT_EQ(reads, 2);
  // And what was read the second time is what later lookups use.
  const auto before = internal::StoreCountsForTest();
  EXPECT_EQ((*LookupCredential(path_, key_, "a", nullptr))->Password, "new-and-longer");
  // The settled clock and unchanged stamps let the next lookup reuse the second read without
  // reading again.
  EXPECT_EQ(internal::StoreCountsForTest().reads, before.reads);
}

// Collector threads look up while the file is replaced again and again: every answer is one
// whole version, and once the writer stops the next lookup has the last one.
TEST_F(StoreTest, ConcurrentLookupsDuringRewrites) {
  // Version v has 50 entries that all use password "v<v>", so a set mixing two versions shows up
  // as unequal passwords.
  auto version = [](int v) {
    AuthFile set;
    for (int i = 0; i < 50; ++i) {
      set.Routers.push_back({"r" + std::to_string(i), "u", "v" + std::to_string(v), "", ""});
    }
    return set;
  };
  ASSERT_TRUE(Save(path_, version(0)).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> readers;
  // Even threads load the whole set and count entries whose password differs from the first; odd
  // threads look up r1, r3 and r5.
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        if (t % 2 == 0) {
          auto set = LoadPreferEncrypted(path_, key_, nullptr);
          if (!set) {
            ++failed;
            continue;
          }
          for (const auto& r : set->Routers) torn += r.Password != set->Routers[0].Password;
        } else {
          auto got = LookupCredential(path_, key_, "r" + std::to_string(t), nullptr);
          if (!got || !got->has_value()) ++failed;
        }
      }
    });
  }
  constexpr int kVersions = 60;
  for (int v = 1; v <= kVersions; ++v) ASSERT_TRUE(Save(path_, version(v)).has_value());
  // Right after the last save, while the readers are still running, a lookup must already see
  // version 60.
  EXPECT_EQ((*LookupCredential(path_, key_, "r3", nullptr))->Password,
            "v" + std::to_string(kVersions));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

// Once the new file is in place the save has succeeded, even when the directory could not be
// synced after the rename: the caller hears a warning instead.
TEST_F(StoreTest, DirectorySyncFailureAfterTheRenameIsAWarnedSuccess) {
  ASSERT_TRUE(Save(path_, AuthFile{{{"old", "", "", "", ""}}}).has_value());
  // The fault hook returns an errno for each write stage; only the directory sync after the rename
  // fails, with EIO.
  base::internal::SetAtomicWriteFault([](base::AtomicWriteStage stage) {
    return stage == base::AtomicWriteStage::SyncDir ? EIO : 0;
  });
  std::vector<Warning> warnings;
  auto s = Save(path_, ThreeRouters(), {.warn = Recorder(&warnings)});
  // The fault is cleared before the ASSERTs, so a failing check cannot leave later saves failing.
  base::internal::SetAtomicWriteFault(nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*Load(path_), ThreeRouters());
  EXPECT_THAT(testutil::OtherNames(dir_, {"auth.yaml"}), IsEmpty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].msg,
            "auth file saved, but its directory could not be synced; the change may not survive "
            "a power loss");
  ASSERT_EQ(warnings[0].attrs.size(), 2u);
  EXPECT_EQ(warnings[0].attrs[0].second, path_);
  // The second attribute holds the sync error text, which names the directory.
  EXPECT_EQ(warnings[0].attrs[1].second, "sync " + dir_ + ": input/output error");
}

TEST_F(StoreTest, PlaintextWarningReachesTheLoggerAtWarn) {
  ASSERT_TRUE(Save(path_, ThreeRouters()).has_value());
  base::CapturedLog log;
  base::Logger logger = log.logger();
  // The warn function forwards to the logger at Warn level, so the attributes become fields of the
  // log record.
  auto got = LoadPreferEncrypted(path_, key_, [&](std::string_view msg, const auto& attrs) {
    logger.LogAttrs(base::Level::Warn, msg, attrs);
  });
  ASSERT_TRUE(got.has_value());
  auto recs = log.find(kWarning);
  ASSERT_EQ(recs.size(), 1u);
  // The captured record has level WARN and the path and entry count from the warning attributes.
  EXPECT_EQ(recs[0]["level"], "WARN");
  EXPECT_EQ(recs[0]["path"], path_);
  EXPECT_EQ(recs[0]["router_credentials"], 3);
}

TEST_F(StoreTest, AwkwardPasswordsRoundTripThroughBothLoadPaths) {
  // Strings that YAML could read as comments, nulls, booleans, numbers, indicators, document
  // markers or folded lines, plus edge whitespace, line breaks, escapes and non-ASCII text.
  const std::vector<std::string> passwords = {
      "it's \"quoted\"",
      "a:b: c",
      "#not a comment",
      "x #y",
      "  leading",
      "trailing  ",
      "line1\nline2",
      "\r\n",
      "tab\there",
      "Ünïcødé 密码",
      "null",
      "~",
      "",
      "- dash",
      "[flow]",
      "{brace}",
      "&anchor",
      "*alias",
      "!tag",
      "%pct",
      "@at",
      "`tick`",
      "|",
      ">",
      "? q",
      "0x1F",
      "yes",
      "\\back\\slash",
      "---",
      "...",
  };
  AuthFile set;
  // Entry ri uses password i in all four text fields, so every field is written and read back
  // through the same quoting.
  for (size_t i = 0; i < passwords.size(); ++i) {
    set.Routers.push_back(
        {"r" + std::to_string(i), passwords[i], passwords[i], passwords[i], passwords[i]});
  }
  ASSERT_TRUE(Save(path_, set).has_value());
  auto plain = LoadPreferEncrypted(path_, key_, nullptr);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, set);

  ASSERT_TRUE(EncryptAuthFile(path_, sealed_, key_).has_value());
  // Removing the plaintext file ensures the second load can only come from the sealed copy.
  ASSERT_EQ(::unlink(path_.c_str()), 0);  // the sealed copy alone must carry everything
  auto sealed = LoadPreferEncrypted(path_, key_, nullptr);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(*sealed, set);
}

}  // namespace
}  // namespace nimbrook::auth
