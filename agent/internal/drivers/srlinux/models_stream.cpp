// Streaming readers for the two replies that grow with the router: the whole configuration
// (discovery) and the BGP container (neighbour states). A tree of a 50 MB reply costs several
// times the reply in memory, so these read with simdjson On-Demand in two passes:
//  1. the outer containers are read from an index of the whole reply, and the entries of the
//     long lists (interfaces, groups, neighbours, routing-policy sets) are only located;
//  2. that index is dropped, and each located entry is parsed on its own, mapped, and
//     forgotten, so only the result grows.
// They apply the tree readers' rules (bare member names, first member of a name wins, null is
// absent, strict kinds) and check every byte as the tree parser does; anything unusual (not
// valid JSON, a member of the wrong kind) is left to the tree readers, which give the exact
// error.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "internal/drivers/srlinux/models_internal.h"
#include "internal/drivers/srlinux/paths.h"

namespace nimbrook::srlinux::internal {

namespace {

namespace od = simdjson::ondemand;
using Range = std::string_view;  // one located list entry; a null data() is a JSON null

// Well inside the tree parser's own depth limit: deeper replies go to the tree readers.
constexpr int kMaxStreamDepth = 960;

std::string numberText(od::number n) {
  switch (n.get_number_type()) {
    case od::number_type::signed_integer:
      return std::to_string(n.get_int64());
    case od::number_type::unsigned_integer:
      return std::to_string(n.get_uint64());
    default: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, n.get_double());
      return std::string(buf, r.ptr);
    }
  }
}

// Reads one parsed text by the strict rules. Any surprise clears ok_; the caller then gives
// the reply to the tree readers, so no partial result is ever used.
class Reader {
 public:
  explicit Reader(const char* end, int maxDepth = kMaxStreamDepth)
      : end_(end), maxDepth_(maxDepth) {}
  bool ok() const { return ok_; }
  void bail() { ok_ = false; }

  // Calls fn(i, value) for the first member whose bare name is names[i] (a null member
  // claims its name too, and reads as absent in fn's readers); every other member is only
  // checked.
  template <size_t N, class F>
  void members(od::object& o, const std::array<std::string_view, N>& names, F&& fn) {
    static_assert(N <= 64);
    if (!enter()) return;
    uint64_t seen = 0;
    for (auto fr : o) {
      od::field f;
      if (std::move(fr).get(f)) return fail();
      std::string_view k;
      if (!name(f, k)) return fail();
      size_t i = 0;
      while (i < N && names[i] != k) ++i;
      if (i < N && !(seen & (uint64_t{1} << i))) {
        seen |= uint64_t{1} << i;
        fn(i, f.value());
      } else {
        check(f.value());
      }
      if (!ok_) return;
    }
    --depth_;
  }

  // Text: a string, or null (absent).
  void text(od::value v, std::string& out) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    if (t == od::json_type::null) return null(v);
    if (t != od::json_type::string) return fail();
    std::string_view s;
    if (str(v, s)) out.assign(s);
  }

  // Number text: a number (kept as written for integers, shortest form otherwise), a string
  // holding one, or null.
  void numText(od::value v, std::string& out) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    if (t == od::json_type::null) return null(v);
    if (t == od::json_type::number) {
      od::number n;
      if (v.get_number().get(n)) return fail();
      out = numberText(n);
    } else if (t == od::json_type::string) {
      std::string_view s;
      if (!str(v, s)) return;
      if (!isNumberText(s)) return fail();
      out.assign(s);
    } else {
      fail();
    }
  }

  // Integer: a number without fraction that fits int64, or null.
  void integer(od::value v, int64_t& out) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    if (t == od::json_type::null) return null(v);
    if (t != od::json_type::number) return fail();
    od::number n;
    if (v.get_number().get(n)) return fail();
    if (n.get_number_type() == od::number_type::signed_integer) {
      out = n.get_int64();
    } else if (n.get_number_type() == od::number_type::unsigned_integer &&
               n.get_uint64() <= uint64_t(INT64_MAX)) {
      out = int64_t(n.get_uint64());
    } else {
      fail();
    }
  }

  // Boolean: true or false, or null (absent).
  void flag(od::value v, bool& out) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    if (t == od::json_type::null) return null(v);
    if (t != od::json_type::boolean || v.get_bool().get(out)) return fail();
  }

  // An object member: true with o set when present, false when absent or null.
  bool object(od::value v, od::object& o) {
    od::json_type t;
    if (v.type().get(t)) return fail(), false;
    if (t == od::json_type::null) return null(v), false;
    if (t != od::json_type::object || v.get_object().get(o)) return fail(), false;
    return true;
  }

  // A list of text; null elements read as empty text.
  void textList(od::value v, std::vector<std::string>& out) {
    elements(v, [&](od::value e) {
      od::json_type t;
      if (e.type().get(t)) return fail();
      if (t == od::json_type::null) {
        null(e);
        out.emplace_back();
        return;
      }
      if (t != od::json_type::string) return fail();
      std::string_view s;
      if (str(e, s)) out.emplace_back(s);
    });
  }

  // A list of objects: fn(&object) per element, fn(nullptr) for a null element (no members).
  template <class F>
  void objects(od::value v, F&& fn) {
    elements(v, [&](od::value e) {
      od::json_type t;
      if (e.type().get(t)) return fail();
      if (t == od::json_type::null) {
        null(e);
        if (ok_) fn(nullptr);
        return;
      }
      od::object o;
      if (t != od::json_type::object || e.get_object().get(o)) return fail();
      fn(&o);
    });
  }

  // A list of objects located for the second pass, each as its text (nullptr for null).
  void locate(od::value v, std::vector<Range>& out) {
    elements(v, [&](od::value e) {
      od::json_type t;
      if (e.type().get(t)) return fail();
      if (t == od::json_type::null) {
        null(e);
        out.emplace_back();
        return;
      }
      od::object o;
      std::string_view raw;
      if (t != od::json_type::object || e.get_object().get(o) || o.raw_json().get(raw)) {
        return fail();
      }
      out.push_back(raw);
    });
  }

  // Any value, checked as the tree parser checks it and otherwise ignored.
  void check(od::value v) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    switch (t) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o) || !enter()) return fail();
        for (auto fr : o) {
          od::field f;
          std::string_view k;
          if (std::move(fr).get(f) || !name(f, k)) return fail();
          check(f.value());
          if (!ok_) return;
        }
        --depth_;
        return;
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a) || !enter()) return fail();
        for (auto er : a) {
          od::value e;
          if (std::move(er).get(e)) return fail();
          check(e);
          if (!ok_) return;
        }
        --depth_;
        return;
      }
      case od::json_type::string: {
        std::string_view s;
        str(v, s);
        return;
      }
      case od::json_type::number: {
        od::number n;
        if (v.get_number().get(n)) fail();
        return;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b)) fail();
        return;
      }
      case od::json_type::null:
        return null(v);
    }
    fail();
  }

 private:
  void fail() { ok_ = false; }
  bool enter() {
    if (++depth_ > maxDepth_) ok_ = false;
    return ok_;
  }
  void null(od::value v) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) fail();
  }

  template <class F>
  void elements(od::value v, F&& fn) {
    od::json_type t;
    if (v.type().get(t)) return fail();
    if (t == od::json_type::null) return null(v);
    od::array a;
    if (t != od::json_type::array || v.get_array().get(a) || !enter()) return fail();
    for (auto er : a) {
      od::value e;
      if (std::move(er).get(e)) return fail();
      fn(e);
      if (!ok_) return;
    }
    --depth_;
  }

  // A string value as text. Only strings holding an escape are decoded (into the parser's
  // buffer); the others are views into the reply.
  bool str(od::value& v, std::string_view& out) {
    std::string_view tok = v.raw_json_token();
    while (!tok.empty() &&
           (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' || tok.back() == '\r')) {
      tok.remove_suffix(1);
    }
    if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return fail(), false;
    tok = tok.substr(1, tok.size() - 2);
    if (tok.find('\\') != std::string_view::npos) {
      if (v.get_string().get(out)) return fail(), false;
      return true;
    }
    // Consumed explicitly: a value left for the iterator to skip can hide a structural error
    // right after it.
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw)) return fail(), false;
    out = tok;
    return true;
  }

  // The member name of f without its module prefix.
  bool name(od::field& f, std::string_view& out) {
    const char* b = f.key().raw();
    if (b == nullptr || b >= end_) return false;
    const char* q = static_cast<const char*>(std::memchr(b, '"', size_t(end_ - b)));
    if (q == nullptr) return false;
    if (std::memchr(b, '\\', size_t(q - b)) == nullptr) {
      out = std::string_view(b, size_t(q - b));
    } else if (f.unescaped_key().get(out)) {
      return false;
    }
    out = bareName(out);
    return true;
  }

  const char* end_;
  int maxDepth_;
  int depth_ = 0;
  bool ok_ = true;
};

// The reply with the spare bytes simdjson reads past its end, copied once when it has none.
struct Padded {
  simdjson::padded_string copy;
  std::string_view text;
  const char* bufEnd = nullptr;  // end of the readable buffer around text

  Padded(std::string_view json, size_t capacity) {
    if (capacity >= json.size() + simdjson::SIMDJSON_PADDING) {
      text = json;
      bufEnd = json.data() + capacity;
    } else {
      copy = simdjson::padded_string(json);
      text = std::string_view(copy.data(), copy.size());
      bufEnd = copy.data() + copy.size() + simdjson::SIMDJSON_PADDING;
    }
  }
  const char* end() const { return text.data() + text.size(); }
  // A located entry inside text, with the rest of the buffer as its padding.
  simdjson::padded_string_view view(Range r) const {
    return simdjson::padded_string_view(r.data(), r.size(), size_t(bufEnd - r.data()));
  }
};

// Whether the document was read to its end: nothing may follow the top-level object, and an
// iteration that stopped early did not read everything.
bool atEnd(od::document& doc) {
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// Second pass over located entries: fn(Reader&, od::object*) per entry, each parsed alone.
class EntryParser {
 public:
  explicit EntryParser(const Padded& in) : in_(in), r_(in.end()) {}
  bool ok() const { return r_.ok(); }
  Reader& reader() { return r_; }

  template <class F>
  void each(const std::vector<Range>& entries, F&& fn) {
    for (const Range& e : entries) {
      if (!r_.ok()) return;
      if (e.data() == nullptr) {
        fn(r_, nullptr);
        continue;
      }
      od::document doc;
      od::object o;
      if (parser_.iterate(in_.view(e)).get(doc) || doc.get_object().get(o)) return r_.bail();
      fn(r_, &o);
      if (!atEnd(doc)) return r_.bail();
    }
  }

 private:
  const Padded& in_;
  Reader r_;
  od::parser parser_;
};

// Runs the first pass over the whole reply: fn(Reader&, od::object& root). False when the
// reply is not an object or anything in it needs the tree readers.
template <class F>
bool firstPass(const Padded& in, F&& fn) {
  // The parser (and its index of the whole reply) lives only for this pass.
  auto parser = std::make_unique<od::parser>();
  od::document doc;
  od::object root;
  if (parser->iterate(in.view(in.text)).get(doc) || doc.get_object().get(root)) return false;
  Reader r(in.end());
  fn(r, root);
  return r.ok() && atEnd(doc);
}

// ---- entries of the configuration models ----

void readLocalAS(Reader& r, od::value v, std::optional<srlLocalAS>& out) {
  od::object o;
  if (!r.object(v, o)) return;
  out.emplace();
  r.members(o, std::array<std::string_view, 1>{"as-number"},
            [&](size_t, od::value w) { r.numText(w, out->asNumber); });
}

void readAfiSafis(Reader& r, od::value v, std::vector<srlAfiSafi>& out) {
  r.objects(v, [&](od::object* e) {
    srlAfiSafi& a = out.emplace_back();
    if (!e) return;
    auto limit = [&](od::value w, std::optional<std::string>& lim) {
      od::object fam, pl;
      if (!r.object(w, fam)) return;
      r.members(fam, std::array<std::string_view, 1>{"prefix-limit"}, [&](size_t, od::value x) {
        if (!r.object(x, pl)) return;
        lim.emplace();
        r.members(pl, std::array<std::string_view, 1>{"max-received-routes"},
                  [&](size_t, od::value y) { r.numText(y, *lim); });
      });
    };
    r.members(*e,
              std::array<std::string_view, 4>{"afi-safi-name", "admin-state", "ipv4-unicast",
                                              "ipv6-unicast"},
              [&](size_t i, od::value w) {
                switch (i) {
                  case 0:
                    return r.text(w, a.afiSafiName);
                  case 1:
                    return r.text(w, a.adminState);
                  case 2:
                    return limit(w, a.v4MaxReceived);
                  default:
                    return limit(w, a.v6MaxReceived);
                }
              });
  });
}

void readGroup(Reader& r, od::object* o, srlBGPGroup& g) {
  if (!o) return;
  r.members(*o,
            std::array<std::string_view, 7>{"group-name", "admin-state", "peer-as", "local-as",
                                            "import-policy", "export-policy", "afi-safi"},
            [&](size_t i, od::value v) {
              switch (i) {
                case 0:
                  return r.text(v, g.groupName);
                case 1:
                  return r.text(v, g.adminState);
                case 2:
                  return r.numText(v, g.peerAs);
                case 3:
                  return readLocalAS(r, v, g.localAs);
                case 4:
                  return r.textList(v, g.importPolicy);
                case 5:
                  return r.textList(v, g.exportPolicy);
                default:
                  return readAfiSafis(r, v, g.afiSafi);
              }
            });
}

void readNeighbor(Reader& r, od::object* o, srlBGPNeighbor& n) {
  if (!o) return;
  auto inner = [&](od::value v, std::string_view key, std::optional<std::string>& out) {
    od::object x;
    if (!r.object(v, x)) return;
    out.emplace();
    r.members(x, std::array<std::string_view, 1>{key},
              [&](size_t, od::value w) { r.text(w, *out); });
  };
  r.members(*o,
            std::array<std::string_view, 12>{"peer-address", "peer-as", "peer-group", "description",
                                             "admin-state", "local-as", "import-policy",
                                             "export-policy", "transport", "authentication",
                                             "afi-safi", "dynamic-neighbor"},
            [&](size_t i, od::value v) {
              switch (i) {
                case 0:
                  return r.text(v, n.peerAddress);
                case 1:
                  return r.numText(v, n.peerAs);
                case 2:
                  return r.text(v, n.peerGroup);
                case 3:
                  return r.text(v, n.description);
                case 4:
                  return r.text(v, n.adminState);
                case 5:
                  return readLocalAS(r, v, n.localAs);
                case 6:
                  return r.textList(v, n.importPolicy);
                case 7:
                  return r.textList(v, n.exportPolicy);
                case 8:
                  return inner(v, "local-address", n.transportLocalAddress);
                case 9:
                  return inner(v, "keychain", n.keychain);
                case 10:
                  return readAfiSafis(r, v, n.afiSafi);
                default:
                  return r.flag(v, n.dynamicNeighbor);
              }
            });
}

void readAddrs(Reader& r, od::value v, std::vector<std::string>& out) {
  od::object fam;
  if (!r.object(v, fam)) return;
  r.members(fam, std::array<std::string_view, 1>{"address"}, [&](size_t, od::value w) {
    r.objects(w, [&](od::object* a) {
      std::string& p = out.emplace_back();
      if (a) {
        r.members(*a, std::array<std::string_view, 1>{"ip-prefix"},
                  [&](size_t, od::value x) { r.text(x, p); });
      }
    });
  });
}

void readSubinterface(Reader& r, od::object* o, srlSubinterface& s) {
  if (!o) return;
  r.members(
      *o,
      std::array<std::string_view, 6>{"index", "admin-state", "oper-state", "ipv4", "ipv6", "vlan"},
      [&](size_t i, od::value v) {
        switch (i) {
          case 0:
            return r.numText(v, s.index);
          case 1:
            return r.text(v, s.adminState);
          case 2:
            return r.text(v, s.operState);
          case 3:
            return readAddrs(r, v, s.ipv4);
          case 4:
            return readAddrs(r, v, s.ipv6);
          default: {
            od::object vlan, encap, tagged;
            if (!r.object(v, vlan)) return;
            s.hasVlan = true;
            r.members(vlan, std::array<std::string_view, 1>{"encap"}, [&](size_t, od::value w) {
              if (!r.object(w, encap)) return;
              r.members(encap, std::array<std::string_view, 1>{"single-tagged"},
                        [&](size_t, od::value x) {
                          if (!r.object(x, tagged)) return;
                          r.members(tagged, std::array<std::string_view, 1>{"vlan-id"},
                                    [&](size_t, od::value y) { r.numText(y, s.vlanId); });
                        });
            });
          }
        }
      });
}

void readInterface(Reader& r, od::object* o, srlInterface& x) {
  if (!o) return;
  r.members(*o,
            std::array<std::string_view, 6>{"name", "admin-state", "oper-state", "mtu",
                                            "description", "subinterface"},
            [&](size_t i, od::value v) {
              switch (i) {
                case 0:
                  return r.text(v, x.name);
                case 1:
                  return r.text(v, x.adminState);
                case 2:
                  return r.text(v, x.operState);
                case 3:
                  return r.integer(v, x.mtu);
                case 4:
                  return r.text(v, x.description);
                default:
                  return r.objects(v, [&](od::object* s) {
                    readSubinterface(r, s, x.subinterface.emplace_back());
                  });
              }
            });
}

void readPrefixSet(Reader& r, od::object* o, srlPrefixSet& x) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 2>{"name", "prefix"}, [&](size_t i, od::value v) {
    if (i == 0) return r.text(v, x.name);
    r.objects(v, [&](od::object* p) {
      srlPrefixEntry& e = x.prefix.emplace_back();
      if (!p) return;
      r.members(*p, std::array<std::string_view, 2>{"ip-prefix", "mask-length-range"},
                [&](size_t j, od::value w) { r.text(w, j == 0 ? e.ipPrefix : e.maskLengthRange); });
    });
  });
}

void readCommunitySet(Reader& r, od::object* o, srlNamedMembers& x) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 2>{"name", "member"}, [&](size_t i, od::value v) {
    if (i == 0) return r.text(v, x.name);
    r.textList(v, x.member);
  });
}

void readASPathSet(Reader& r, od::object* o, srlASPathSet& x) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 2>{"name", "expression"},
            [&](size_t i, od::value v) { r.text(v, i == 0 ? x.name : x.expression); });
}

// Calls fn(value) for member key of the object value v, when v is present.
template <class F>
void inObject(Reader& r, od::value v, std::string_view key, F&& fn) {
  od::object o;
  if (!r.object(v, o)) return;
  r.members(o, std::array<std::string_view, 1>{key}, [&](size_t, od::value w) { fn(w); });
}

void readAction(Reader& r, od::value v, std::optional<srlAction>& out) {
  od::object o;
  if (!r.object(v, o)) return;
  srlAction& a = out.emplace();
  r.members(o, std::array<std::string_view, 2>{"policy-result", "bgp"}, [&](size_t i, od::value w) {
    if (i == 0) return r.text(w, a.policyResult);
    od::object b;
    if (!r.object(w, b)) return;
    a.hasBgp = true;
    r.members(
        b, std::array<std::string_view, 4>{"local-preference", "med", "as-path", "communities"},
        [&](size_t j, od::value x) {
          switch (j) {
            case 0:
              return inObject(r, x, "set", [&](od::value y) { r.numText(y, a.localPreference); });
            case 1:
              return inObject(r, x, "set", [&](od::value y) { r.numText(y, a.med); });
            case 2:
              return inObject(r, x, "prepend", [&](od::value y) {
                od::object pp;
                if (!r.object(y, pp)) return;
                r.members(
                    pp, std::array<std::string_view, 2>{"as-number", "repeat-n"},
                    [&](size_t k, od::value z) { r.numText(z, k == 0 ? a.prependAS : a.repeatN); });
              });
            default: {
              od::object c;
              if (!r.object(x, c)) return;
              r.members(c, std::array<std::string_view, 2>{"add", "remove"},
                        [&](size_t k, od::value y) {
                          r.text(y, k == 0 ? a.communitiesAdd : a.communitiesRemove);
                        });
            }
          }
        });
  });
}

void readStatement(Reader& r, od::object* o, srlStatement& y) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 4>{"name", "sequence-id", "match", "action"},
            [&](size_t i, od::value v) {
              switch (i) {
                case 0:
                  return r.text(v, y.name);
                case 1:
                  return r.numText(v, y.sequenceId);
                case 2: {
                  od::object m;
                  if (!r.object(v, m)) return;
                  srlMatch& mm = y.match.emplace();
                  r.members(m, std::array<std::string_view, 2>{"prefix", "bgp"},
                            [&](size_t j, od::value w) {
                              if (j == 0) {
                                return inObject(r, w, "prefix-set",
                                                [&](od::value x) { r.text(x, mm.prefixSet); });
                              }
                              od::object b;
                              if (!r.object(w, b)) return;
                              r.members(b,
                                        std::array<std::string_view, 2>{"community-set", "as-path"},
                                        [&](size_t k, od::value x) {
                                          if (k == 0) return r.text(x, mm.communitySet);
                                          inObject(r, x, "as-path-set",
                                                   [&](od::value z) { r.text(z, mm.asPathSet); });
                                        });
                            });
                  return;
                }
                default:
                  return readAction(r, v, y.action);
              }
            });
}

void readPolicy(Reader& r, od::object* o, srlPolicy& x) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 3>{"name", "statement", "default-action"},
            [&](size_t i, od::value v) {
              switch (i) {
                case 0:
                  return r.text(v, x.name);
                case 1:
                  return r.objects(
                      v, [&](od::object* s) { readStatement(r, s, x.statement.emplace_back()); });
                default:
                  return readAction(r, v, x.defaultAction);
              }
            });
}

// What the first pass keeps of a BGP container: its own members; groups and neighbours are
// located only.
struct BGPHead {
  srlBGPConfig own;
  std::vector<Range> groups, neighbors;
};

void readBGPHead(Reader& r, od::object& b, BGPHead& h) {
  r.members(b,
            std::array<std::string_view, 6>{"autonomous-system", "router-id", "group", "neighbor",
                                            "import-policy", "export-policy"},
            [&](size_t j, od::value x) {
              switch (j) {
                case 0:
                  return r.numText(x, h.own.autonomousSystem);
                case 1:
                  return r.text(x, h.own.routerId);
                case 2:
                  return r.locate(x, h.groups);
                case 3:
                  return r.locate(x, h.neighbors);
                case 4:
                  return r.textList(x, h.own.importPolicy);
                default:
                  return r.textList(x, h.own.exportPolicy);
              }
            });
}

// What the first pass keeps of one network instance.
struct NetworkInstance {
  std::string name;
  bool hasBGP = false;
  BGPHead bgp;
};

void readNetworkInstance(Reader& r, od::object* o, NetworkInstance& ni) {
  if (!o) return;
  r.members(*o, std::array<std::string_view, 2>{"name", "protocols"}, [&](size_t i, od::value v) {
    if (i == 0) return r.text(v, ni.name);
    inObject(r, v, "bgp", [&](od::value w) {
      od::object b;
      if (!r.object(w, b)) return;
      ni.hasBGP = true;
      readBGPHead(r, b, ni.bgp);
    });
  });
}

// Reads the named text members of each located entry: fn(texts) per entry, where texts[i] is
// the member names[i] (empty when absent or null). Other members are only checked.
template <size_t N, class F>
void eachTexts(EntryParser& p, const std::vector<Range>& entries,
               const std::array<std::string_view, N>& names, F&& fn) {
  std::array<std::string, N> texts;
  p.each(entries, [&](Reader& r, od::object* o) {
    for (auto& t : texts) t.clear();
    if (o) r.members(*o, names, [&](size_t i, od::value v) { r.text(v, texts[i]); });
    if (r.ok()) fn(texts);
  });
}

// fn(address, group) of each neighbour entry an operator configured: an entry the router
// marks "dynamic-neighbor" is left out.
template <class F>
void eachConfiguredNeighbor(EntryParser& p, const std::vector<Range>& entries, F&& fn) {
  p.each(entries, [&](Reader& r, od::object* o) {
    std::string addr, group;
    bool dynamic = false;
    if (o) {
      r.members(*o,
                std::array<std::string_view, 3>{"peer-address", "peer-group", "dynamic-neighbor"},
                [&](size_t i, od::value v) {
                  if (i == 2) return r.flag(v, dynamic);
                  r.text(v, i == 0 ? addr : group);
                });
    }
    if (r.ok() && !dynamic) fn(addr, group);
  });
}

// The first pass over a BGP container reply; false when it goes to the tree readers.
bool firstPassBGP(const Padded& in, BGPHead& h) {
  return firstPass(in, [&](Reader& r, od::object& root) { readBGPHead(r, root, h); });
}

// Maps the entries of one list: read(reader, object, model) then map(model) -> optional.
template <class Model, class Out, class Read, class Map>
void mapEntries(EntryParser& p, const std::vector<Range>& entries, std::vector<Out>* out, Read read,
                Map map) {
  if (out) out->reserve(entries.size());
  p.each(entries, [&](Reader& r, od::object* o) {
    Model m;
    read(r, o, m);
    if (!out || !r.ok()) return;
    if (auto v = map(m)) out->push_back(std::move(*v));
  });
}

}  // namespace

std::optional<drivers::DiscoveredConfig> streamSRLConfig(std::string_view json, size_t capacity) {
  Padded in(json, capacity);
  std::vector<Range> ifaces, prefixSets, communitySets, asPathSets, policies;
  std::vector<NetworkInstance> nis;
  bool hasRP = false;
  bool ok = firstPass(in, [&](Reader& r, od::object& root) {
    r.members(root,
              std::array<std::string_view, 3>{"interface", "network-instance", "routing-policy"},
              [&](size_t i, od::value v) {
                switch (i) {
                  case 0:
                    return r.locate(v, ifaces);
                  case 1:
                    return r.objects(
                        v, [&](od::object* o) { readNetworkInstance(r, o, nis.emplace_back()); });
                  default: {
                    od::object rp;
                    if (!r.object(v, rp)) return;
                    hasRP = true;
                    r.members(rp,
                              std::array<std::string_view, 4>{"prefix-set", "community-set",
                                                              "as-path-set", "policy"},
                              [&](size_t j, od::value w) {
                                std::vector<Range>* lists[] = {&prefixSets, &communitySets,
                                                               &asPathSets, &policies};
                                r.locate(w, *lists[j]);
                              });
                  }
                }
              });
  });
  if (!ok) return std::nullopt;

  drivers::DiscoveredConfig dc;
  dc.Platform = "srlinux";
  EntryParser p(in);

  // Every instance's groups and neighbours are read (a wrong kind anywhere fails discovery);
  // only the first "default" instance is mapped.
  const NetworkInstance* def = nullptr;
  for (const auto& ni : nis) {
    if (ni.name == "default") {
      def = &ni;
      break;
    }
  }
  for (const auto& ni : nis) {
    if (!ni.hasBGP) continue;
    bool keep = &ni == def;
    if (keep) {
      dc.PeerGroups.emplace();
      dc.Neighbors.emplace();
    }
    int64_t localASys = numOrZero(ni.bgp.own.autonomousSystem);
    std::map<std::string, int64_t> groupAS;
    mapEntries<srlBGPGroup>(p, ni.bgp.groups, keep ? &*dc.PeerGroups : nullptr, readGroup,
                            [&](const srlBGPGroup& g) {
                              groupAS.try_emplace(g.groupName, numOrZero(g.peerAs));
                              return peerGroupOf(g, localASys);
                            });
    mapEntries<srlBGPNeighbor>(p, ni.bgp.neighbors, keep ? &*dc.Neighbors : nullptr, readNeighbor,
                               discoveredNeighborOf);
    if (keep) takeGroupPeerAS(*dc.Neighbors, groupAS);
  }
  if (dc.PeerGroups) {
    sortBy(*dc.PeerGroups, [](const auto& x) -> const std::string& { return x.Name; });
    sortBy(*dc.Neighbors, [](const auto& x) -> const std::string& { return x.PeerIP; });
    countNeighborsPerGroup(*dc.PeerGroups, *dc.Neighbors);
  }

  if (hasRP) {
    auto byName = [](const auto& x) -> const std::string& { return x.Name; };
    mapEntries<srlPrefixSet>(p, prefixSets, &dc.PrefixLists.emplace(), readPrefixSet, prefixListOf);
    mapEntries<srlNamedMembers>(p, communitySets, &dc.Communities.emplace(), readCommunitySet,
                                communityOf);
    mapEntries<srlASPathSet>(p, asPathSets, &dc.ASPathFilters.emplace(), readASPathSet,
                             asPathFilterOf);
    mapEntries<srlPolicy>(p, policies, &dc.Policies.emplace(), readPolicy, policyOf);
    sortBy(*dc.PrefixLists, byName);
    sortBy(*dc.Communities, byName);
    sortBy(*dc.ASPathFilters, byName);
    sortBy(*dc.Policies, byName);
  }

  auto& ifs = dc.Interfaces.emplace();
  // An interface gives one entry and one per subinterface; most carry one or two.
  ifs.reserve(2 * ifaces.size());
  p.each(ifaces, [&](Reader& r, od::object* o) {
    srlInterface x;
    readInterface(r, o, x);
    if (r.ok()) appendInterface(ifs, x);
  });
  if (!p.ok()) return std::nullopt;
  std::vector<std::string> others;
  for (const auto& ni : nis) {
    if (ni.hasBGP) others.push_back(ni.name);
  }
  if (auto w = otherInstancesBGPWarning(others)) dc.Warnings.push_back(std::move(*w));
  return dc;
}

std::optional<std::vector<drivers::BGPNeighborState>> streamSRLNeighbors(std::string_view json,
                                                                         size_t capacity,
                                                                         base::WallTime now) {
  Padded in(json, capacity);
  std::vector<Range> entries;
  bool ok = firstPass(in, [&](Reader& r, od::object& root) {
    r.members(root, std::array<std::string_view, 1>{"neighbor"},
              [&](size_t, od::value v) { r.locate(v, entries); });
  });
  if (!ok) return std::nullopt;
  std::vector<drivers::BGPNeighborState> out;
  out.reserve(entries.size());
  EntryParser p(in);
  srlNeighborEntry e;
  std::string name, rx, tx;
  p.each(entries, [&](Reader& r, od::object* o) {
    e.peerAddress.clear();
    e.peerAs.clear();
    e.sessionState.clear();
    e.lastEstablished.clear();
    e.received = e.sent = 0;
    if (o) {
      r.members(*o,
                std::array<std::string_view, 5>{"peer-address", "peer-as", "session-state",
                                                "last-established", "afi-safi"},
                [&](size_t i, od::value v) {
                  switch (i) {
                    case 0:
                      return r.text(v, e.peerAddress);
                    case 1:
                      return r.numText(v, e.peerAs);
                    case 2:
                      return r.text(v, e.sessionState);
                    case 3:
                      return r.text(v, e.lastEstablished);
                    default:
                      return r.objects(v, [&](od::object* a) {
                        if (!a) return;
                        name.clear();
                        rx.clear();
                        tx.clear();
                        r.members(*a,
                                  std::array<std::string_view, 3>{"afi-safi-name",
                                                                  "received-routes", "sent-routes"},
                                  [&](size_t j, od::value w) {
                                    if (j == 0) return r.text(w, name);
                                    r.numText(w, j == 1 ? rx : tx);
                                  });
                        addCount(e.received, srlCount(rx));
                        addCount(e.sent, srlCount(tx));
                      });
                  }
                });
    }
    if (r.ok()) out.push_back(neighborStateOf(e, now));
  });
  if (!p.ok()) return std::nullopt;
  return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> streamSRLBgpGroups(
    std::string_view json, size_t capacity) {
  Padded in(json, capacity);
  BGPHead h;
  if (!firstPassBGP(in, h)) return std::nullopt;
  std::map<std::string, std::set<std::string>> groups;
  EntryParser p(in);
  eachTexts(p, h.groups, std::array<std::string_view, 1>{"group-name"}, [&](auto& t) {
    if (!t[0].empty()) groups[t[0]];
  });
  eachConfiguredNeighbor(p, h.neighbors, [&](const std::string& addr, const std::string& group) {
    if (!addr.empty() && !group.empty()) groups[group].insert(addr);
  });
  if (!p.ok()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [g, m] : groups) out[g] = std::vector<std::string>(m.begin(), m.end());
  return out;
}

std::optional<std::vector<std::string>> streamSRLNeighborsConfigured(std::string_view json,
                                                                     size_t capacity) {
  Padded in(json, capacity);
  BGPHead h;
  if (!firstPassBGP(in, h)) return std::nullopt;
  std::set<std::string> addrs;
  EntryParser p(in);
  // Groups are not read, but every entry is checked as the tree parser checks it.
  eachTexts(p, h.groups, std::array<std::string_view, 0>{}, [](auto&) {});
  eachConfiguredNeighbor(p, h.neighbors, [&](const std::string& addr, const std::string&) {
    if (!addr.empty()) addrs.insert(addr);
  });
  if (!p.ok()) return std::nullopt;
  return std::vector<std::string>(addrs.begin(), addrs.end());
}

std::optional<srlBGPConfig> streamSRLBGPConfig(std::string_view json, size_t capacity) {
  Padded in(json, capacity);
  BGPHead h;
  if (!firstPassBGP(in, h)) return std::nullopt;
  srlBGPConfig b = std::move(h.own);
  EntryParser p(in);
  b.group.reserve(h.groups.size());
  p.each(h.groups, [&](Reader& r, od::object* o) { readGroup(r, o, b.group.emplace_back()); });
  b.neighbor.reserve(h.neighbors.size());
  p.each(h.neighbors,
         [&](Reader& r, od::object* o) { readNeighbor(r, o, b.neighbor.emplace_back()); });
  if (!p.ok()) return std::nullopt;
  return b;
}

std::optional<std::vector<std::string>> streamSRLPolicyBindings(std::string_view json,
                                                                size_t capacity) {
  Padded in(json, capacity);
  BGPHead h;
  if (!firstPassBGP(in, h)) return std::nullopt;
  std::set<std::string> out;
  addPolicyBindings(out, "global", "import", h.own.importPolicy);
  addPolicyBindings(out, "global", "export", h.own.exportPolicy);
  EntryParser p(in);
  p.each(h.groups, [&](Reader& r, od::object* o) {
    srlBGPGroup g;
    readGroup(r, o, g);
    addGroupBindings(out, g);
  });
  p.each(h.neighbors, [&](Reader& r, od::object* o) {
    srlBGPNeighbor n;
    readNeighbor(r, o, n);
    addNeighborBindings(out, n);
  });
  if (!p.ok()) return std::nullopt;
  return std::vector<std::string>(out.begin(), out.end());
}

bool simdjsonAccepts(std::string_view json, int maxDepth) {
  Padded in(json, 0);
  auto parser = std::make_unique<od::parser>();
  od::document doc;
  od::value root;
  if (parser->iterate(in.view(in.text)).get(doc) || doc.get_value().get(root)) return false;
  Reader r(in.end(), std::min(maxDepth, kMaxStreamDepth));
  r.check(root);
  return r.ok() && atEnd(doc);
}

std::optional<std::vector<srlInterface>> streamSRLInterfaces(std::string_view json,
                                                             size_t capacity) {
  Padded in(json, capacity);
  std::vector<Range> entries;
  bool ok = firstPass(in, [&](Reader& r, od::object& root) {
    r.members(root, std::array<std::string_view, 1>{"interface"},
              [&](size_t, od::value v) { r.locate(v, entries); });
  });
  if (!ok) return std::nullopt;
  std::vector<srlInterface> out;
  out.reserve(entries.size());
  EntryParser p(in);
  p.each(entries, [&](Reader& r, od::object* o) { readInterface(r, o, out.emplace_back()); });
  if (!p.ok()) return std::nullopt;
  return out;
}

std::optional<srlRoutingPolicy> streamSRLRoutingPolicy(std::string_view json, size_t capacity) {
  Padded in(json, capacity);
  std::vector<Range> lists[4];
  bool ok = firstPass(in, [&](Reader& r, od::object& root) {
    r.members(
        root,
        std::array<std::string_view, 4>{"prefix-set", "community-set", "as-path-set", "policy"},
        [&](size_t i, od::value v) { r.locate(v, lists[i]); });
  });
  if (!ok) return std::nullopt;
  srlRoutingPolicy rp;
  EntryParser p(in);
  auto each = [&](const std::vector<Range>& entries, auto& out, auto read) {
    out.reserve(entries.size());
    p.each(entries, [&](Reader& r, od::object* o) { read(r, o, out.emplace_back()); });
  };
  each(lists[0], rp.prefixSet, readPrefixSet);
  each(lists[1], rp.communitySet, readCommunitySet);
  each(lists[2], rp.asPathSet, readASPathSet);
  each(lists[3], rp.policy, readPolicy);
  if (!p.ok()) return std::nullopt;
  return rp;
}

}  // namespace nimbrook::srlinux::internal
