// The error texts the interface recognises (ui/client/errors.ts, and ui/client/sessions.ts
// with the constants errors.ts declares) against the back end's wire-text tables
// (<library>/include/quillmar/<library>/wire_texts.h): every text the interface matches on
// is stated in a table, or is one the interface makes itself (listed below, each with the
// file that raises it). Both sides are read as source text, so a text renamed on one side
// and not the other fails here rather than in a window.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = QUILLMAR_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How errors.ts compares a text with an error's text.
enum class Match {
  kContains,  // has(err, ...), includes(...): anywhere in the text
  kExact,     // === ..., an OPEN_REFUSALS key (the whole message)
  kCode,      // codeMatches and the code lists: the whole text, or the text then ':'
  kPrefix,    // startsWith(...)
};

struct UiText {
  std::string text;
  Match match;
};

// The string constants a TypeScript source declares: NAME -> its string.
std::map<std::string, std::string> constants_of(const std::string& ts) {
  std::map<std::string, std::string> consts;
  const std::regex const_re(R"((?:export )?const ([A-Z_]+) = '([^']*)';)");
  for (std::sregex_iterator it(ts.begin(), ts.end(), const_re), end; it != end; ++it) consts[(*it)[1]] = (*it)[2];
  return consts;
}

// Every text a source's predicates match on, with how each is matched; a constant named
// there is looked up in `consts`.
std::vector<UiText> matched_in(const std::string& ts, const std::map<std::string, std::string>& consts) {
  auto value_of = [&](const std::string& literal, const std::string& name) {
    if (!literal.empty() || name.empty()) return literal;
    auto found = consts.find(name);
    return found == consts.end() ? "<unresolved " + name + ">" : found->second;
  };

  std::vector<UiText> out;
  auto each = [&](const char* pattern, Match match) {
    const std::regex re(pattern);
    for (std::sregex_iterator it(ts.begin(), ts.end(), re), end; it != end; ++it) {
      const std::smatch& m = *it;
      out.push_back({value_of(m[1].str(), m[2].str()), match});
    }
  };
  // Each pattern names a literal (group 1) or a constant (group 2).
  each(R"(has\(err, (?:'([^']*)'|([A-Z_]+))\))", Match::kContains);
  each(R"(errorText\(err\)(?:\.toLowerCase\(\))?\.includes\((?:'([^']*)'|([A-Z_]+))\))", Match::kContains);
  each(R"(codeMatches\(t, (?:'([^']*)'|([A-Z_]+))\))", Match::kCode);
  each(R"(\bt\.startsWith\((?:'([^']*)'|([A-Z_]+))\))", Match::kPrefix);
  // An error's own text compared whole (not `typeof err === 'string'`).
  const std::regex exact(R"((typeof )?(?:errorText\(err\)|err\.message|err) === '([^']*)')");
  for (std::sregex_iterator it(ts.begin(), ts.end(), exact), end; it != end; ++it) {
    if (!(*it)[1].matched) out.push_back({(*it)[2], Match::kExact});
  }
  // The body of `const <name> ... = <open> ... <close>`, empty when there is none.
  auto block = [&](const std::string& name, const std::string& open, const std::string& close) {
    const auto at = ts.find("const " + name);
    if (at == std::string::npos) return std::string();
    const auto begin = ts.find(open, at);
    const auto stop = ts.find(close, begin);
    return begin == std::string::npos || stop == std::string::npos ? std::string() : ts.substr(begin, stop - begin);
  };
  const std::regex key_re(R"(\n\s*([a-z_]+): \(root\))");
  const std::string refusals = block("OPEN_REFUSALS", "{", "};");
  for (std::sregex_iterator it(refusals.begin(), refusals.end(), key_re), end; it != end; ++it)
    out.push_back({(*it)[1], Match::kExact});
  const std::regex literal_re(R"('([^']*)')");
  for (const char* list : {"MISSING_CODES", "UNVERIFIED_CODES"}) {
    const std::string codes = block(list, "[", "];");
    for (std::sregex_iterator it(codes.begin(), codes.end(), literal_re), end; it != end; ++it)
      out.push_back({(*it)[1], Match::kCode});
  }
  return out;
}

std::vector<UiText> matched_in_errors_ts(const std::string& ts) { return matched_in(ts, constants_of(ts)); }

// The strings of every wire-text table in the tree, by file.
std::map<std::string, std::vector<std::string>> wire_tables() {
  std::map<std::string, std::vector<std::string>> tables;
  const std::regex const_re(R"re(inline constexpr const char\* (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);)re");
  const std::regex piece_re(R"re("((?:[^"\\]|\\.)*)")re");
  for (auto it = fs::recursive_directory_iterator(kRoot); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with("build") || name == "node_modules" || name == "third_party" ||
                               name == "ui" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (name != "wire_texts.h" || it->path().string().find("/include/quillmar/") == std::string::npos) continue;
    const std::string text = read_text(it->path());
    auto& strings = tables[fs::relative(it->path(), kRoot).string()];
    for (std::sregex_iterator c(text.begin(), text.end(), const_re), end; c != end; ++c) {
      const std::string pieces = (*c)[2];
      std::string value;
      for (std::sregex_iterator p(pieces.begin(), pieces.end(), piece_re); p != end; ++p) {
        const std::string raw = (*p)[1];
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) ++i;  // \" and \\ (the tables use no other escape)
          value += raw[i];
        }
      }
      strings.push_back(value);
    }
  }
  return tables;
}

bool stated(const UiText& ui, const std::string& wire) {
  switch (ui.match) {
    case Match::kContains:
      return wire.find(ui.text) != std::string::npos;
    case Match::kExact:
      return wire == ui.text;
    case Match::kCode:
      return wire == ui.text || wire.starts_with(ui.text + ":");
    case Match::kPrefix:
      return wire.starts_with(ui.text);
  }
  return false;
}

bool stated_in_a_table(const UiText& ui, const std::map<std::string, std::vector<std::string>>& tables) {
  for (const auto& [file, strings] : tables) {
    for (const auto& s : strings) {
      if (stated(ui, s)) return true;
    }
  }
  return false;
}

// Texts errors.ts matches on that no back-end code states: the interface raises them itself.
const std::map<std::string, std::string> kInterfaceOwn = {
    {"notes_db_key_mismatch", "ui/client/dbRepair.ts, after its key probe"},
    {"notes_db_key_check_unverified", "ui/client/dbRepair.ts, after its key probe"},
    {"notebook_root_missing", "NotebookRootMissingError in errors.ts"},
    {"notebook_root_unverified:notes-db-absent", "NotebookRootUnverifiedError in errors.ts"},
    {"restoreNoteFromTrash: 復元に失敗し", "ui/organise/trashStorage.ts"},
    {"restoreNoteFromTrash: DB再登録に失敗したためゴミ箱へ復帰しました: ", "ui/organise/trashStorage.ts"},
};

TEST(WireTexts, EveryTextTheInterfaceMatchesOnIsInAWireTable) {
  const std::vector<UiText> ui = matched_in_errors_ts(read_text(kRoot / "ui/client/errors.ts"));
  const auto tables = wire_tables();
  // The extraction itself: each way of matching is still found, so that a change of how
  // errors.ts is written cannot leave this test checking nothing.
  std::set<Match> kinds;
  for (const auto& t : ui) kinds.insert(t.match);
  EXPECT_EQ(kinds.size(), 4u) << "errors.ts no longer matches in every way this test reads";
  EXPECT_GE(ui.size(), 25u);
  EXPECT_GE(tables.size(), 5u);

  for (const auto& t : ui) {
    if (kInterfaceOwn.count(t.text) != 0) continue;
    EXPECT_TRUE(stated_in_a_table(t, tables))
        << "errors.ts matches on \"" << t.text << "\", which no wire_texts.h states";
  }
}

// sessions.ts matches on texts too, naming the constants errors.ts declares.
TEST(WireTexts, EveryTextTheSessionsMatchOnIsInAWireTable) {
  auto consts = constants_of(read_text(kRoot / "ui/client/errors.ts"));
  const std::string ts = read_text(kRoot / "ui/client/sessions.ts");
  consts.merge(constants_of(ts));
  const std::vector<UiText> ui = matched_in(ts, consts);
  const auto tables = wire_tables();
  // The notebook-locked probe at least: a rewritten sessions.ts cannot leave this checking nothing.
  EXPECT_FALSE(ui.empty()) << "sessions.ts no longer matches in a way this test reads";
  for (const auto& t : ui) {
    EXPECT_TRUE(stated_in_a_table(t, tables))
        << "sessions.ts matches on \"" << t.text << "\", which no wire_texts.h states";
  }
}

TEST(WireTexts, TheInterfacesOwnTextsAreStillMatchedAndNotTheBackEnds) {
  const std::vector<UiText> ui = matched_in_errors_ts(read_text(kRoot / "ui/client/errors.ts"));
  const auto tables = wire_tables();
  for (const auto& [text, raiser] : kInterfaceOwn) {
    bool matched = false;
    for (const auto& t : ui) matched = matched || t.text == text;
    EXPECT_TRUE(matched) << "\"" << text << "\" (" << raiser << ") is no longer matched: drop it from the list";
    for (const auto& [file, strings] : tables) {
      for (const auto& s : strings) EXPECT_NE(s, text) << file << " states it: it is not the interface's own";
    }
  }
}

}  // namespace
