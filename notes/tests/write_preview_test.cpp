// The preview derivation on markup the editor produces and on markup it never should.
#include <gtest/gtest.h>

#include <string>

#include "quillmar/notes/write_preview.h"

namespace quillmar::notes {
namespace {

struct Case {
  const char* html;
  const char* preview;
};

TEST(HtmlToPreview, Cases) {
  const Case cases[] = {
      {"", ""},
      {"<p></p><div> </div>", ""},
      {"<p>a</p><p>b</p>", "a\nb"},
      {"<p>a</p><p></p><p>b</p>", "a\n\nb"},
      {"<p>a</p><p></p><p></p><p></p><p>b</p>", "a\n\nb"},
      {"a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"a<br class=x>b", "a b"},
      {"a<br/ >b", "a b"},
      {"a</P>b", "a\nb"},
      {"a</p >b", "a b"},
      {"a</h1>b</h6>c</h7>d<h2>e", "a\nb\nc d e"},
      {"<p>x</p><p>::comment:: note</p><p>y</p>", "x\ny"},
      {"<p>x</p><p>  ::comment:: note</p><p>y</p>", "x\ny"},
      {"<p><span>::comment::</span> z</p>", "::comment:: z"},
      {"<p>::COMMENT:: z</p>", "::COMMENT:: z"},
      {"a<div data-vault-comment=\"1\">hidden</div>b", "ab"},
      {"a<div data-vault-comment><div>in</div>tail</div>b", "atail b"},
      {"a<div DATA-VAULT-COMMENT>hidden</div>b", "a hidden b"},
      {"a<div DATA-VAULT-COMMENT>hidden</div>b ::comment::", "ab ::comment::"},
      {"a<img data-vault-comment src=x>rest", "a"},
      {"a<!-- data-vault-comment -->b", "a"},
      {"a<!-- data-vault-comment -->b</ >c", "ac"},
      {"text <unclosed and more", "text"},
      {"&amp;lt;", "&lt;"},
      {"&LT;&lt;&#x3C;&#+65;&#-65;&#xD800;&#x110000;", "&LT;<<A&#-65;&#xD800;&#x110000;"},
      {"a&nbsp; &#160;\xC2\xA0" "b", "a b"},
      {"a\r\nb", "a\nb"},
      {"x > y", "x > y"},
      {"<style>s{}</style><script>k()</script>", "s{} k()"},
      {"<!-- c > d -->e", "d -->e"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_preview(c.html), std::string(c.preview)) << c.html;
  EXPECT_EQ(html_to_preview("&#0;"), std::string("\0", 1));
}

TEST(HtmlToPreview, CutsAfter120Characters) {
  std::string ascii(130, 'a');
  EXPECT_EQ(html_to_preview(ascii), std::string(120, 'a'));
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\xE3\x81\x82";  // three bytes each
  EXPECT_EQ(html_to_preview(wide).size(), 120u * 3);
  // The cut is not trimmed again.
  EXPECT_EQ(html_to_preview(std::string(119, 'a') + " b"), std::string(119, 'a') + " ");
}

// Inputs that would be quadratic for a scanner that looks back or restarts; they must
// simply finish (speed itself is measured by benchmarks, not here).
TEST(HtmlToPreview, HostileMarkupFinishes) {
  std::string amps(200000, '&');
  EXPECT_EQ(html_to_preview(amps), std::string(120, '&'));
  EXPECT_EQ(html_to_preview("x<" + std::string(200000, 'a')), "x");
  std::string comments = "::comment::";
  for (int i = 0; i < 50000; ++i) comments += "<p data-vault-comment></pa";
  EXPECT_EQ(html_to_preview(comments), "::comment::");
  std::string opens;
  for (int i = 0; i < 50000; ++i) opens += "<!-- data-vault-comment ";
  EXPECT_EQ(html_to_preview("a " + opens), "a");
}

}  // namespace
}  // namespace quillmar::notes
