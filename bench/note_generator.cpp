/*
 * Builds repeatable notebooks for the benchmarks: a seeded random engine drives HTML bodies,
 * titles, tags and row fields, and the rows go into a keyed notes.db kept on disk. Text grows from
 * weighted words to sentences, blocks and whole bodies, and one engine feeds the draws, so adding
 * or moving a draw changes what follows it. The notebook path first compares a stamp file; on a
 * mismatch it wipes the folder, has the database engine create the schema, inserts the rows,
 * checkpoints, and writes the stamp last. A failed database step aborts the process.
 */
#include "note_generator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "quillmar/db/open_notes_db.h"
#include "quillmar/notes/write_preview.h"
#include "sqlite_floor.h"

namespace quillmar::bench {
namespace {

// Everyday words, most frequent first; the draw below is Zipf-like over this order, so
// "the" lands in nearly every body and the tail words in few. A handful of non-ASCII words
// keep the text readers' UTF-8 checks honest.
constexpr const char* kWords[] = {
    "the",         "of",         "and",       "to",       "a",        "in",          "is",        "that",
    "for",         "it",         "as",        "with",     "was",      "on",          "be",        "at",
    "by",          "this",       "we",        "from",     "or",       "are",         "an",        "not",
    "have",        "but",        "which",     "they",     "you",      "all",         "one",       "can",
    "will",        "there",      "more",      "about",    "when",     "would",       "their",     "what",
    "so",          "if",         "out",       "up",       "some",     "time",        "into",      "could",
    "then",        "them",       "than",      "other",    "only",     "new",         "like",      "also",
    "these",       "after",      "first",     "people",   "work",     "now",         "way",       "well",
    "even",        "back",       "good",      "just",     "year",     "over",        "think",     "because",
    "project",     "meeting",    "notes",     "idea",     "plan",     "next",        "week",      "team",
    "review",      "draft",      "budget",    "design",   "release",  "client",      "schedule",  "question",
    "answer",      "change",     "update",    "issue",    "follow",   "call",        "email",     "report",
    "list",        "book",       "read",      "chapter",  "recipe",   "garden",      "travel",    "flight",
    "hotel",       "museum",     "coffee",    "morning",  "evening",  "weekend",     "family",    "friend",
    "school",      "lesson",     "homework",  "exercise", "running",  "training",    "health",    "doctor",
    "appointment", "shopping",   "groceries", "kitchen",  "dinner",   "lunch",       "breakfast", "bread",
    "butter",      "onion",      "garlic",    "tomato",   "pepper",   "salt",        "oven",      "minutes",
    "summary",     "decision",   "risk",      "option",   "priority", "deadline",    "milestone", "feedback",
    "research",    "experiment", "result",    "method",   "data",     "chart",       "figure",    "table",
    "source",      "reference",  "quote",     "author",   "article",  "paper",       "journal",   "diary",
    "today",       "yesterday",  "tomorrow",  "monday",   "tuesday",  "wednesday",   "thursday",  "friday",
    "january",     "february",   "march",     "april",    "june",     "july",        "august",    "september",
    "october",     "november",   "december",  "winter",   "spring",   "summer",      "autumn",    "weather",
    "rain",        "sunny",      "cloudy",    "walk",     "river",    "mountain",    "forest",    "lake",
    "city",        "street",     "station",   "train",    "ticket",   "price",       "cost",      "invoice",
    "payment",     "account",    "password",  "server",   "database", "backup",      "folder",    "document",
    "version",     "feature",    "bug",       "test",     "build",    "deploy",      "customer",  "support",
    "contract",    "office",     "desk",      "window",   "light",    "music",       "song",      "album",
    "film",        "series",     "episode",   "careful",  "quickly",  "slowly",      "important", "simple",
    "difficult",   "possible",   "clear",     "open",     "closed",   "ready",       "finished",  "pending",
    "blocked",     "café",       "naïve",     "résumé",   "straße",   "smörgåsbord", "東京",      "ノート",
    "日記",        "привет",     "χαρά",      "ideas",    "thoughts", "questions",   "reminders", "goals",
    "habits",
};
// Sizes the weight table in Gen, so a word added above joins the draw by itself, but it also
// shifts the weights and so the text that a seed gives.
constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

constexpr const char* kTags[] = {
    "work",     "personal", "ideas",    "todo",    "reading", "recipes", "travel",  "health",    "finance", "journal",
    "meetings", "projects", "learning", "family",  "garden",  "music",   "film",    "books",     "writing", "research",
    "shopping", "home",     "car",      "fitness", "code",    "design",  "archive", "important", "later",   "draft"};
constexpr const char* kDomains[] = {"example.org",      "docs.example.com", "wiki.example.net",
                                    "news.example.org", "shop.example.com", "blog.example.net"};
// Repeats act as weights under a uniform pick: six of the ten entries are "default", so about 60%
// of notes get it.
constexpr const char* kThemes[] = {"default", "default", "default", "default", "default",
                                   "default", "paper",   "dark",    "sepia",   "mint"};

// Holds the engine and the word distribution that the text builders share. The builders append to
// the caller's string, so nested pieces need no temporary copies except in sentence.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {
    // Zipf weights 1/(rank+1)^0.95 over the vocabulary.
    std::vector<double> w(kWordCount);
    // The weight falls with the rank: 1 for the first word, about 0.52 for the second and 0.11 for
    // the tenth. The +1 keeps the first word from dividing by zero.
    for (std::size_t i = 0; i < kWordCount; ++i) w[i] = 1.0 / std::pow(static_cast<double>(i + 1), 0.95);
    // The distribution normalises the weights itself, so they need not add up to 1.
    word_ = std::discrete_distribution<std::size_t>(w.begin(), w.end());
  }

  // Both ends are included, and lo must not exceed hi.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  const char* word() { return kWords[word_(rng_)]; }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) {
    // N is deduced from the array, and the upper bound is N - 1 because uniform includes it.
    return list[static_cast<std::size_t>(uniform(0, static_cast<int>(N) - 1))];
  }
  // Handed out by reference so that outside distributions advance this same engine; a copy would
  // replay numbers already due here.
  std::mt19937& rng() { return rng_; }

  void words(std::string& out, int n) {
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += word();
    }
  }

  // A sentence with an occasional inline element, a link or an escaped character.
  void sentence(std::string& out) {
    // Counts slots rather than words: a link fills one slot with one to four visible words, and an
    // ampersand fills one with none.
    int n = uniform(6, 20);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      // One draw picks the slot's kind by rising thresholds: 2.5% strong, 2% em, 0.7% code, 1%
      // link, 0.4% ampersand, and the other 93.4% a plain word. A new kind must fit between two
      // thresholds, or its branch is never reached.
      double r = std::uniform_real_distribution<double>(0, 1)(rng_);
      if (r < 0.025) {
        s += "<strong>";
        s += word();
        s += "</strong>";
      } else if (r < 0.045) {
        s += "<em>";
        s += word();
        s += "</em>";
      } else if (r < 0.052) {
        s += "<code>";
        s += word();
        s += "_";
        s += word();
        s += "()</code>";
      } else if (r < 0.062) {
        s += "<a href=\"https://";
        s += pick(kDomains);
        s += "/";
        s += word();
        s += "/";
        s += std::to_string(uniform(1, 9999));
        s += "\">";
        words(s, uniform(1, 4));
        s += "</a>";
      } else if (r < 0.066) {
        s += "&amp;";
      } else {
        s += word();
      }
    }
    // At least six slots make s non-empty. A sentence that opens with a tag or an entity starts
    // with "<" or "&", which toupper leaves alone. The unsigned char cast is needed because the
    // lead byte of a non-ASCII word may be negative as a char, which toupper must not be given.
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    out += s;
    out += chance(0.1) ? "?" : ".";
  }

  void paragraph(std::string& out) {
    out += "<p>";
    int n = uniform(2, 6);
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      sentence(out);
    }
    out += "</p>";
  }

  // One block of a body, drawn by the mix of a typical note.
  void block(std::string& out) {
    // The ranges below give, out of 100 blocks, about 12 headings, 54 paragraphs, 14 lists, 7 task
    // lists, 6 quotes, 3 code blocks, 2 rules and 2 images. These are shares of blocks, not of
    // bytes, since a paragraph is far longer than a rule.
    int r = uniform(0, 99);
    if (r < 12) {
      const char* h = chance(0.5) ? "h2" : "h3";
      out += "<";
      out += h;
      out += ">";
      words(out, uniform(2, 6));
      out += "</";
      out += h;
      out += ">";
    } else if (r < 66) {
      paragraph(out);
    } else if (r < 80) {
      const char* l = chance(0.65) ? "ul" : "ol";
      out += "<";
      out += l;
      out += ">";
      // The length is drawn once, in the initialiser, and counted down; a draw in the condition
      // would be repeated on each pass.
      for (int i = uniform(2, 7); i > 0; --i) {
        out += "<li>";
        if (chance(0.7))
          words(out, uniform(2, 8));
        else
          sentence(out);
        out += "</li>";
      }
      out += "</";
      out += l;
      out += ">";
    } else if (r < 87) {
      out += "<ul data-type=\"taskList\">";
      for (int i = uniform(2, 6); i > 0; --i) {
        out += chance(0.4) ? "<li data-checked=\"true\"><p>" : "<li data-checked=\"false\"><p>";
        words(out, uniform(2, 7));
        out += "</p></li>";
      }
      out += "</ul>";
    } else if (r < 93) {
      out += "<blockquote>";
      paragraph(out);
      out += "</blockquote>";
    } else if (r < 96) {
      out += "<pre><code>";
      for (int i = uniform(2, 8); i > 0; --i) {
        out += word();
        out += "(";
        out += word();
        out += ", ";
        out += std::to_string(uniform(0, 999));
        // The less-than sign is written as an entity so that the code text cannot be taken for the
        // start of a tag.
        out += ") &lt;= ";
        out += word();
        out += ";\n";
      }
      out += "</code></pre>";
    } else if (r < 98) {
      out += "<hr>";
    } else {
      out += "<p><img src=\"resources/images/img-";
      out += std::to_string(uniform(100000, 999999));
      out += ".png\" alt=\"";
      out += word();
      out += "\"></p>";
    }
  }

  // Body sizes are log-normal around 4 KB (most notes short, a few long ones).
  std::string body() {
    // The median of a log-normal is exp of its first parameter, here 4096 bytes. With a spread of
    // 0.8 the mean is higher, about 5,600 bytes, and one body in ten passes roughly 11,400.
    double target = std::lognormal_distribution<double>(std::log(4096.0), 0.8)(rng_);
    // The clamp bounds the target, not the result: blocks are added whole until the target is
    // reached, so a body may run past 96 KB but never ends inside an open tag.
    std::size_t want = static_cast<std::size_t>(std::clamp(target, 150.0, 96.0 * 1024));
    std::string out;
    // The spare 1024 bytes leave room for the last block's overshoot; a longer one just makes the
    // string grow.
    out.reserve(want + 1024);
    while (out.size() < want) block(out);
    return out;
  }

  std::string title() {
    std::string t;
    if (chance(0.15)) {
      // Days stop at 28 so that the date exists in each month, February included.
      t = "Meeting notes " + std::to_string(uniform(2023, 2026)) + "-" + two(uniform(1, 12)) + "-" +
          two(uniform(1, 28));
      return t;
    }
    words(t, uniform(1, 7));
    // At least one word was drawn, so t[0] exists.
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
  }

  std::string tags() {
    // Three in ten notes stay untagged and give "[]"; the others get one to four tags. Picks are
    // independent, so a note can carry the same tag twice.
    int n = uniform(0, 9) < 3 ? 0 : uniform(1, 4);
    std::string t = "[";
    for (int i = 0; i < n; ++i) {
      if (i) t += ",";
      t += "\"";
      t += pick(kTags);
      t += "\"";
    }
    return t + "]";
  }

 private:
  // Pads to two digits for dates: 7 gives "07" and 12 gives "12".
  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::mt19937 rng_;
  std::discrete_distribution<std::size_t> word_;
};

// Zero padding makes text order match number order up to 999999: 42 gives "n000042". The buffer
// also holds the longest 32-bit int.
std::string note_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%06d", i);
  return buf;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "[note_generator] %s\n", what.c_str());
  std::abort();
}

// Opens a connection of its own, so callers let go of theirs first. The key is applied before the
// first statement that touches the file, as an encrypted database cannot be read without it. The
// TRUNCATE checkpoint copies the write-ahead log into notes.db and cuts the log to zero bytes.
void checkpoint_and_close(const std::string& folder) {
  auto c = db::open_notes_db_file(folder + "/notes.db", false);
  if (!c.ok()) die(c.status().message());
  if (!db::apply_key(*c, kBenchKey).ok()) die("key");
  if (!c->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) die("checkpoint");
}

}  // namespace

// Creation times are drawn for the whole set before any text, so a different count changes the
// text of the first notes too; a small set is not a prefix of a larger one.
std::vector<records::NoteRow> generate_notes(int count, std::uint32_t seed) {
  Gen g(seed);
  std::vector<records::NoteRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  // Three years of notes up to 2026-12-01, created in id order.
  const std::int64_t end_ms = 1796083200000LL;
  // The LL suffix widens the whole product, which is 94,608,000,000 and would overflow a 32-bit
  // int.
  const std::int64_t span_ms = 3LL * 365 * 24 * 3600 * 1000;
  std::vector<std::int64_t> created(static_cast<std::size_t>(count));
  std::uniform_int_distribution<std::int64_t> when(end_ms - span_ms, end_ms);
  for (auto& c : created) c = when(g.rng());
  // Sorting before the times are handed out by index makes created_at rise, or stay equal, as the
  // id rises.
  std::sort(created.begin(), created.end());
  for (int i = 0; i < count; ++i) {
    records::NoteRow r;
    r.id = note_id(i);
    r.title = g.title();
    r.content = g.body();
    r.tags = g.tags();
    r.theme = g.pick(kThemes);
    r.is_pinned = g.chance(0.02);
    // The folio id and the one-element JSON list are set together, so the two fields agree in each
    // row that has them.
    if (g.chance(0.6)) {
      std::string folio = "f" + std::to_string(g.uniform(1, 30));
      r.folio_id = folio;
      r.member_folio_ids = "[\"" + folio + "\"]";
    }
    if (g.chance(0.05)) r.sort_order = g.uniform(0, 1000);
    if (g.chance(0.12)) r.thumbnail_src = "resources/images/img-" + std::to_string(g.uniform(100000, 999999)) + ".png";
    r.created_at = created[static_cast<std::size_t>(i)];
    // Most notes are edited soon after they are made; some much later.
    double edit = std::exponential_distribution<double>(1.0 / (3.0 * 24 * 3600 * 1000))(g.rng());
    // The delay averages three days and is never negative, so updated_at is not before created_at;
    // the min stops late notes from being edited after the end of the period.
    r.updated_at = std::min(end_ms, r.created_at + static_cast<std::int64_t>(edit));
    // Derived from the finished body without a draw, so it must come after content is set.
    r.preview = notes::html_to_preview(r.content);
    if (g.chance(0.3)) r.line_spacing = g.chance(0.5) ? "normal" : "relaxed";
    // Six in ten rows keep the field's default; of the rest 12% are liked, about 4.8% of all
    // notes.
    if (g.chance(0.4)) r.is_liked = g.chance(0.12);
    if (g.chance(0.4)) r.is_bookmarked = g.chance(0.08);
    if (g.chance(0.1)) r.label_ids = "[\"l" + std::to_string(g.uniform(1, 8)) + "\"]";
    if (g.chance(0.08)) r.facet_values = "{\"status\":\"" + std::string(g.chance(0.5) ? "open" : "done") + "\"}";
    r.noteinfo_backfilled = 1;
    if (g.chance(0.02)) r.diary_pinned_at = "2026-0" + std::to_string(g.uniform(1, 9)) + "-15";
    // The month's second digit runs from 0 to 2 and the day from 1 to 9, giving dates from
    // 2026-10-01 to 2026-12-09.
    if (g.chance(0.03))
      r.scheduled_at = "2026-1" + std::to_string(g.uniform(0, 2)) + "-0" + std::to_string(g.uniform(1, 9));
    // Shards hold 1000 notes and count from 1: index 999 is in shard 1 and index 1000 in shard 2.
    r.shard_num = 1 + i / 1000;
    rows.push_back(std::move(r));
  }
  return rows;
}

BodySizeStats body_size_stats(const std::vector<records::NoteRow>& rows) {
  std::vector<std::size_t> sizes;
  sizes.reserve(rows.size());
  BodySizeStats s;
  for (const auto& r : rows) {
    sizes.push_back(r.content.size());
    s.total += r.content.size();
  }
  // Leaves the zeros in place for an empty set, where front, back and the indexing below would be
  // out of bounds.
  if (sizes.empty()) return s;
  std::sort(sizes.begin(), sizes.end());
  s.min = sizes.front();
  // With an even count this is the upper of the two middle values: of 10 sizes, index 5. The p90
  // index is rounded down, here 9, and stays below the count.
  s.median = sizes[sizes.size() / 2];
  s.p90 = sizes[sizes.size() * 9 / 10];
  s.max = sizes.back();
  return s;
}

std::string bench_root() {
  const char* env = std::getenv("QUILLMAR_BENCH_DIR");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env ? std::string(env) : std::filesystem::temp_directory_path().string();
}

void create_empty_notebook(const std::string& folder) {
  std::error_code ec;
  // Deletes whatever the folder holds, an old stamp included. The error_code overload does not
  // throw, while create_directories below does if it fails.
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  auto e = db::open_notes_db({folder + "/notes.db", folder + "/notes.db-wal", folder + "/notes.db-shm",
                              crypto::SecretBytes::from_text(kBenchKey), true, nullptr});
  if (!e.ok()) die("create failed: " + e.status().message());
  // Releases the engine's database before the checkpoint opens its own connection to the same
  // file.
  e->reset();
  checkpoint_and_close(folder);
}

std::string cached_notebook(int count) {
  const std::string folder = bench_root() + "/quillmar-notes-bench/n" + std::to_string(count);
  // The stamp names what the file holds; a change to the generator must change it.
  const std::string stamp = "generator 3 seed " + std::to_string(kNoteSeed) + " notes " + std::to_string(count);
  {
    std::ifstream in(folder + "/generated.stamp");
    std::string have;
    // A missing stamp leaves the string empty, which matches no stamp and leads to a rebuild.
    // getline drops the newline that was written after the stamp.
    std::getline(in, have);
    if (have == stamp && std::filesystem::exists(folder + "/notes.db")) return folder;
  }
  std::fprintf(stderr, "[note_generator] writing %d notes to %s\n", count, folder.c_str());
  // This also removes the old stamp, so a run that dies during the rebuild leaves none and the
  // next run starts over.
  create_empty_notebook(folder);
  auto rows = generate_notes(count);
  {
    // The inner scope closes this connection before the checkpoint below.
    auto c = db::open_notes_db_file(folder + "/notes.db", false);
    if (!c.ok()) die(c.status().message());
    if (!db::apply_key(*c, kBenchKey).ok()) die("key");
    auto st = insert_rows_plain(c->raw(), rows);
    if (!st.empty()) die("insert failed: " + st);
  }
  // Moves the inserted rows into the main file, so the size reported in corpus.txt includes them.
  checkpoint_and_close(folder);
  BodySizeStats b = body_size_stats(rows);
  std::ofstream(folder + "/corpus.txt") << count << " notes, body bytes: min " << b.min << " median " << b.median
                                        << " p90 " << b.p90 << " max " << b.max << " total " << b.total << ", notes.db "
                                        << std::filesystem::file_size(folder + "/notes.db") << " bytes\n";
  // Written last, since its presence tells later runs that the notebook is complete.
  std::ofstream(folder + "/generated.stamp") << stamp << "\n";
  return folder;
}

}  // namespace quillmar::bench
