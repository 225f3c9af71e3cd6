/*
 * Builds a JSON tree from text by recursive descent. The pull reader does the scanning, and the
 * builder picks a branch from the next byte and calls itself for nested elements and members. The
 * first error travels straight up through every level and the partly built tree is dropped.
 * Objects keep the order in which their keys first appeared, and a repeated key takes its last
 * value.
 */
#include "core/formats/json/parse.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/formats/json/pull_reader.hpp"

namespace kyr::core::json {

namespace {

using Json = nlohmann::ordered_json;
using Kind = ParseError::Kind;
using Status = PullReader::Status;

// Serves one text and one run, since the reader keeps its place in the text.
class Builder {
 public:
  explicit Builder(std::string_view text) : reader_(text) {}

  ResultOf<Json, ParseError> run() {
    Json out;
    if (auto st = value(out); !st) return fail(st.error());
    // Checks what follows the top-level value, so a valid value with further content after it is
    // still an error.
    if (auto st = reader_.end(); !st) return fail(st.error());
    return out;
  }

 private:
  Status value(Json& out) {
    // The returned byte is only peeked at, which is why the branches call eat() before reading on.
    const int c = reader_.parse_whitespace();
    switch (c) {
      case PullReader::kEof: return std::unexpected(reader_.peek_error(Kind::EofWhileParsingValue));
      case 'n':
        reader_.eat();
        // The value is set before the rest of the word is checked; on a mismatch the error makes
        // the callers discard it.
        out = nullptr;
        return reader_.parse_ident("ull");
      case 't':
        reader_.eat();
        out = true;
        return reader_.parse_ident("rue");
      case 'f':
        reader_.eat();
        out = false;
        return reader_.parse_ident("alse");
      case '-': reader_.eat(); return number(out, false);
      case '"': {
        reader_.eat();
        auto s = reader_.parse_str(scratch_);
        if (!s) return std::unexpected(s.error());
        // The text is copied at once, because the next string parsed may reuse the scratch buffer.
        out = std::string(*s);
        return {};
      }
      case '[': return array(out);
      case '{': return object(out);
      default:
        if (c >= '0' && c <= '9') return number(out, true);
        return std::unexpected(reader_.peek_error(Kind::ExpectedSomeValue));
    }
  }

  Status number(Json& out, bool positive) {
    auto n = reader_.parse_number(positive);
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::Unsigned: out = n->u; break;
      case Number::Kind::Signed: out = n->i; break;
      case Number::Kind::Float: out = n->f; break;
    }
    return {};
  }

  Status array(Json& out) {
    // The depth is checked before the bracket is consumed. The error paths below skip leave(),
    // which is harmless because an error ends the whole run.
    if (!reader_.enter()) return std::unexpected(reader_.peek_error(Kind::RecursionLimitExceeded));
    reader_.eat();
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    bool first = true;
    for (;;) {
      auto more = reader_.has_next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      items.emplace_back();
      // The reference to the last item holds during the recursion, since nested calls fill that
      // item and never grow this list.
      if (auto st = value(items.back()); !st) return st;
    }
    reader_.leave();
    return reader_.end_seq();
  }

  Status object(Json& out) {
    if (!reader_.enter()) return std::unexpected(reader_.peek_error(Kind::RecursionLimitExceeded));
    reader_.eat();
    // Members are gathered in a movable list first: the object's own storage holds
    // const keys, which would be copied on every growth.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;  // only for large objects
    constexpr std::size_t kLinearLimit = 16;
    bool first = true;
    for (;;) {
      auto more = reader_.has_next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      reader_.eat();
      auto key = reader_.parse_str(scratch_);
      if (!key) return std::unexpected(key.error());
      // A slot equal to the size means a new key; the searches below change it when the key is
      // already there.
      std::size_t slot = members.size();
      // Small objects are searched in order without hashing. With 17 members already stored, the
      // next key builds the index from all of them, and later additions keep it up to date.
      if (members.size() <= kLinearLimit) {
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (members[k].first == *key) {
            slot = k;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
        }
        if (auto it = index.find(std::string(*key)); it != index.end()) slot = it->second;
      }
      if (slot == members.size()) {
        // The key is copied before the member's value is parsed, because that parse uses the same
        // scratch buffer.
        members.emplace_back(std::string(*key), Json());
        if (!index.empty()) index.emplace(members.back().first, slot);
      }
      if (auto st = reader_.parse_object_colon(); !st) return st;
      Json member;
      if (auto st = value(member); !st) return st;
      // A repeated key overwrites the value in its first place: {"a":1,"b":2,"a":3} yields a = 3,
      // then b = 2.
      members[slot].second = std::move(member);
    }
    reader_.leave();
    out = Json::object();
    // The ordered object type derives from a vector of pairs. Appending through that base skips
    // the search for an equal key on every insertion, and is correct only because the members
    // gathered above have distinct keys.
    auto& entries =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    entries.reserve(members.size());
    for (auto& [key, member] : members) entries.emplace_back(std::move(key), std::move(member));
    return reader_.end_map();
  }

  PullReader reader_;
  std::string scratch_;
};

}  // namespace

ResultOf<nlohmann::ordered_json, ParseError> parse(std::string_view text) { return Builder(text).run(); }

}  // namespace kyr::core::json
