// The preview derivation on markup the editor produces and on markup it never should.
#include "quillmar/notes/write_preview.h"

#include <gtest/gtest.h>

#include <string>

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
      {"a&nbsp; &#160;\xC2\xA0"
       "b",
       "a b"},
      {"a\r\nb", "a\nb"},
      {"x > y", "x > y"},
      {"<style>s{}</style><script>k()</script>", "s{} k()"},
      {"<!-- c > d -->e", "d -->e"},
      {"&#X41;&#x+42;&#+x43;&#67a;&#;&;", "AB&#+x43;&#67a;&#;&;"},
      {"&123456789;|&1234567890;", "&123456789;|&1234567890;"},
      {"a\xE3\x80\x80\x0B"
       "b",
       "a b"},
      {"a \n b\n\n\n\nc", "a\nb\n\nc"},
      {"<P>::comment::x</P>y", "y"},
      {"<p>\t::comment::x</p >y", "y"},
      {"<p>\xC2\xA0::comment::x</p>", "::comment::x"},
      {"<h1 data-vault-comment>x</H1/>y", "y"},
      {"<p data-vault-comment>x</px>y</p>z", "z"},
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

// A long body is read only as far as its preview needs; wherever that first part ends (in
// a reference, a character of several bytes, a run of spaces and line feeds, the preview's
// own characters or just past them), the preview is the one the whole body gives. A tag
// that names the comment marker without being a comment makes the body go whole.
TEST(HtmlToPreview, ALongBodyGivesThePreviewOfTheWholeBody) {
  const std::string whole_read = "<span title=\"::comment::\"></span>";
  const std::string middles[] = {"&amp;&lt;&#x41;&nbsp;&quot;x", "\xE3\x81\x82\xE3\x81\x84\xF0\x9F\x98\x80",
                                 "a \n <br> \n </p> \t b", "&am", "<b>bold</b>&#12354;"};
  const std::string tails[] = {std::string(200, 'z'), std::string(110, 'z') + "   <p> </p>\n ",
                               std::string(118, 'z') + " &nbsp;<br>", std::string(125, 'z') + "&amp"};
  int cases = 0;
  for (std::size_t lead : {0u, 100u, 112u, 118u})
    for (std::size_t shift = 0; shift < 48; ++shift)
      for (const std::string& middle : middles)
        for (const std::string& tail : tails) {
          // The first part ends `shift` bytes before the middle's end, 8 bytes past it at most.
          const std::string text = std::string(lead, 'z') + middle;
          const std::size_t start = 2048 + 8 - shift - text.size();
          const std::string body = "<" + std::string(start - 2, 'q') + ">" + text + tail;
          ASSERT_EQ(html_to_preview(body), html_to_preview(whole_read + body)) << lead << " " << shift << " " << middle;
          ++cases;
        }
  EXPECT_EQ(cases, 4 * 48 * 5 * 4);
  // The text ends just past the first part: the preview's end is trimmed as a whole read trims it.
  const std::string tag = "<" + std::string(2046, 'q') + ">";
  EXPECT_EQ(html_to_preview(tag + std::string(119, 'z') + " <p> </p>" + std::string(3000, ' ')), std::string(119, 'z'));
  EXPECT_EQ(html_to_preview(tag + "&amp;" + std::string(150, 'z')), "&" + std::string(119, 'z'));
}

// Inputs of about 1 MB that would be quadratic for a scanner that looks back or restarts
// (minutes at this size); they must simply finish. Speed itself is measured by benchmarks.
TEST(HtmlToPreview, HostileMarkupFinishes) {
  constexpr std::size_t kSize = 1 << 20;
  auto repeat = [](const std::string& piece) {
    std::string out;
    while (out.size() < kSize) out += piece;
    return out;
  };
  EXPECT_EQ(html_to_preview(std::string(kSize, '&')), std::string(120, '&'));
  EXPECT_EQ(html_to_preview(repeat("&#x41")), repeat("&#x41").substr(0, 120));
  EXPECT_EQ(html_to_preview("x<" + std::string(kSize, 'a')), "x");
  EXPECT_EQ(html_to_preview("x" + std::string(kSize, '<')), "x");
  // Comment elements that never close, and closing-tag candidates that never match.
  EXPECT_EQ(html_to_preview("::comment::" + repeat("<p data-vault-comment></pa")), "::comment::");
  EXPECT_EQ(html_to_preview("a " + repeat("<!-- data-vault-comment ")), "a");
  EXPECT_EQ(html_to_preview("a<!-- data-vault-comment -->" + repeat("</x") + "</ >tail"), "atail");
  EXPECT_EQ(html_to_preview("a<" + std::string(kSize, 'q') + " data-vault-comment>" +
                            repeat("</" + std::string(50, 'q') + "<")),
            "a");
  EXPECT_EQ(html_to_preview("<p>" + repeat(" \n\t") + "b</p>"), "b");
}

}  // namespace
}  // namespace quillmar::notes
