// rizuzavov-pdf-text: prints the text of each page of one PDF file as frames
// on standard output. It runs as its own process, under the address-space
// and processor-time limits its parent sets, so that a document that makes
// the PDF library crash, hang or exhaust memory costs only this process.
// Each page is drawn through the library's output-device interface, which
// hands over every glyph the page draws: its origin, how far the pen moves
// after it, the characters its code maps to, its font and size, and every
// path it strokes or fills, of which the straight rules (a table's borders)
// are kept. pdf_layout reads the words and lines from those facts. This is
// the one file that includes the library's headers: they are not a stable
// interface.
#include <goo/GooString.h>
#include <goo/gmem.h>
#include <poppler/CharCodeToUnicode.h>
#include <poppler/Error.h>
#include <poppler/GfxFont.h>
#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/UTF.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/pdf/layout.h"
#include "rag/pdf/protocol.h"

namespace proto = zedevared_uzo::rag::pdf_protocol;
namespace layout = zedevared_uzo::rag::pdf_layout;

namespace {

void write_all(std::string_view bytes) {
  if (bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) std::exit(3);
}

void write_frame(char kind, std::string_view body, char error_kind = 0) {
  write_all(proto::frame_header(kind, body.size(), error_kind));
  write_all(body);
}

int report(char error_kind, const std::string& description) {
  write_frame(proto::kError, description, error_kind);
  std::fflush(stdout);
  return 0;
}

// A page may draw at most this many glyphs. A dense page of small print holds
// about 10,000; the layout keeps about 300 bytes for each glyph, so a page at
// the limit stays well within the helper's address space, where a few
// kilobytes of content stream repeating one glyph could otherwise ask for
// gigabytes.
constexpr size_t kMaxPageGlyphs = 1'000'000;

// A page's rules are read up to this many segments; a page that draws more
// is a drawing, not a ruled table, and its rules are left out.
constexpr size_t kMaxPageRules = 100'000;
// A segment is straight along an axis when it leans off it by no more than
// this share of its length.
constexpr double kStraight = 0.01;
// A filled rectangle is a rule when it is no thicker than this (in points:
// Chromium fills its table borders 0.75 pt wide, TeX 0.4 pt) and at least
// this many times as long as thick.
constexpr double kRuleThickness = 2.0;
constexpr double kRuleLength = 4.0;

// A font as the glyph facts name it: its index on the page and its own space
// advance in text space (0 when its text map gives no space).
struct FontFacts {
  int index = 0;
  double space = 0;
};

// The advance of the font's space, from the first code its text map maps
// to U+0020 alone (the library keeps that map one way only: every code is
// tried, once per font and document).
double space_advance(const GfxFont& font) {
  const CharCodeToUnicode* map = font.getToUnicode();
  if (map == nullptr) return 0;
  const int bytes = font.isCIDFont() ? 2 : 1;
  const CharCode codes = std::min<CharCode>(map->getLength(), bytes == 2 ? 0x10000 : 0x100);
  for (CharCode c = 0; c < codes; ++c) {
    const std::array<char, 2> s{static_cast<char>(bytes == 2 ? (c >> 8) & 0xFF : c), static_cast<char>(c & 0xFF)};
    CharCode code = 0;
    const Unicode* u = nullptr;
    int u_len = 0;
    double dx = 0;
    double dy = 0;
    double ox = 0;
    double oy = 0;
    font.getNextChar(s.data(), bytes, &code, &u, &u_len, &dx, &dy, &ox, &oy);
    if (u_len == 1 && u[0] == 0x20 && dx > 0) return dx;
  }
  return 0;
}

// The text of an ActualText span: UTF-16 with its byte order mark, or
// PDFDocEncoding.
std::u32string actual_text(const GooString* text) {
  std::u32string out;
  if (text == nullptr) return out;
  Unicode* ucs4 = nullptr;
  const int n = TextStringToUCS4(text->toStr(), &ucs4);
  for (int i = 0; i < n; ++i) out += static_cast<char32_t>(ucs4[i]);
  gfree(ucs4);
  return out;
}

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Records every glyph a page draws, in the order drawn, turned into the frame
// of its line. The glyphs of an ActualText span come as one glyph holding
// the span's text, over the advances of its glyphs.
class GlyphRecorder : public OutputDev {
 public:
  bool upsideDown() override { return true; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }

  void startPage(int, GfxState* state, XRef*) override {
    // The page's own transform (y down) turns the page's axes one way: a
    // glyph whose matrix turns them the other way is mirrored.
    const double* base = state->getCTM();
    page_turn_ = base[0] * base[3] - base[1] * base[2];
    glyphs_.clear();
    rules_.clear();
    too_many_rules_ = false;
    count_ = 0;
    too_many_ = false;
    span_.clear();
    in_span_ = 0;
    fonts_.clear();
  }

  void beginActualText(GfxState*, const GooString* text) override {
    if (in_span_++ == 0) {
      span_text_ = actual_text(text);
      span_.clear();
    }
  }

  void endActualText(GfxState*) override {
    if (in_span_ == 0 || --in_span_ > 0) return;
    close_span();
  }

  void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double, CharCode code, int,
                const Unicode* u, int u_len) override {
    if (++count_ > kMaxPageGlyphs) {
      too_many_ = true;
      return;
    }
    layout::Glyph g;
    g.code = code;
    for (int i = 0; i < u_len; ++i) g.text += static_cast<char32_t>(u[i]);
    double ox = 0;
    double oy = 0;
    double ax = 0;
    double ay = 0;
    state->transform(x, y, &ox, &oy);
    state->transformDelta(dx, dy, &ax, &ay);
    double m11 = 0;
    double m12 = 0;
    double m21 = 0;
    double m22 = 0;
    state->getFontTransMat(&m11, &m12, &m21, &m22);
    // A mirrored glyph (a text matrix such as -1 0 0 1, or a negative
    // horizontal scaling) has its x axis turned against its y axis: its line
    // runs the way its x axis points turned round, upright, and its pen
    // moves leftwards along it.
    g.mirrored = (m11 * m22 - m12 * m21) * state->getHorizScaling() * page_turn_ < 0;
    if (g.mirrored) m11 = -m11, m12 = -m12;
    // Quarter turns clockwise of the line's x axis on the page (y down).
    if (std::abs(m11) >= std::abs(m12)) {
      g.rotation = m11 >= 0 ? 0 : 2;
    } else {
      g.rotation = m12 > 0 ? 1 : 3;
    }
    switch (g.rotation) {
      case 1:
        g.x = oy, g.y = -ox, g.advance = ay;
        break;
      case 2:
        g.x = -ox, g.y = -oy, g.advance = -ax;
        break;
      case 3:
        g.x = -oy, g.y = ox, g.advance = -ay;
        break;
      default:
        g.x = ox, g.y = oy, g.advance = ax;
    }
    g.font_size = state->getTransformedFontSize();
    const FontFacts facts = font_facts(state->getFont());
    g.font = facts.index;
    g.space_width = facts.space * g.font_size * state->getHorizScaling();
    (in_span_ > 0 ? span_ : glyphs_).push_back(std::move(g));
  }

  // Each straight segment of a stroked path is a rule.
  void stroke(GfxState* state) override {
    const GfxPath* path = state->getPath();
    for (int i = 0; i < path->getNumSubpaths(); ++i) {
      const GfxSubpath* sub = path->getSubpath(i);
      for (int k = 1; k < sub->getNumPoints(); ++k) {
        if (sub->getCurve(k) || sub->getCurve(k - 1)) continue;
        double x0 = 0;
        double y0 = 0;
        double x1 = 0;
        double y1 = 0;
        state->transform(sub->getX(k - 1), sub->getY(k - 1), &x0, &y0);
        state->transform(sub->getX(k), sub->getY(k), &x1, &y1);
        add_rule(x0, y0, x1, y1);
      }
    }
  }

  // A filled thin rectangle is a rule along its middle.
  void fill(GfxState* state) override {
    const GfxPath* path = state->getPath();
    for (int i = 0; i < path->getNumSubpaths(); ++i) {
      const GfxSubpath* sub = path->getSubpath(i);
      const int n = sub->getNumPoints();
      if (n < 4 || n > 5) continue;
      std::array<std::pair<double, double>, 5> p{};
      bool straight = true;
      for (int k = 0; k < n; ++k) {
        straight = straight && !sub->getCurve(k);
        state->transform(sub->getX(k), sub->getY(k), &p[k].first, &p[k].second);
      }
      if (n == 5) straight = straight && p[4] == p[0];
      double left = p[0].first;
      double right = p[0].first;
      double top = p[0].second;
      double bottom = p[0].second;
      for (int k = 0; k < 4 && straight; ++k) {
        const auto [x0, y0] = p[k];
        const auto [x1, y1] = p[(k + 1) % 4];
        straight =
            std::abs(x1 - x0) <= kStraight * std::abs(y1 - y0) || std::abs(y1 - y0) <= kStraight * std::abs(x1 - x0);
        left = std::min(left, x1);
        right = std::max(right, x1);
        top = std::min(top, y1);
        bottom = std::max(bottom, y1);
      }
      if (!straight) continue;
      const double width = right - left;
      const double height = bottom - top;
      if (width <= kRuleThickness && height >= kRuleLength * width) {
        add_rule((left + right) / 2, top, (left + right) / 2, bottom);
      } else if (height <= kRuleThickness && width >= kRuleLength * height) {
        add_rule(left, (top + bottom) / 2, right, (top + bottom) / 2);
      }
    }
  }
  void eoFill(GfxState* state) override { fill(state); }

  // Whether the page drew more glyphs than a page is read with.
  bool too_many() const { return too_many_; }

  // The page's glyphs, an unclosed span closed.
  const std::vector<layout::Glyph>& glyphs() {
    if (in_span_ > 0) {
      in_span_ = 0;
      close_span();
    }
    return glyphs_;
  }

  // The page's rules, each in the frames of the lines it crosses.
  const std::vector<layout::Rule>& rules() const { return rules_; }

 private:
  // A segment on the page (y down) that runs along an axis crosses the lines
  // that run along the other: a vertical one the lines of rotations 0 and 2,
  // a horizontal one those of 1 and 3, turned into their frames as the
  // glyphs are.
  void add_rule(double x0, double y0, double x1, double y1) {
    if (too_many_rules_ || !std::isfinite(x0 + y0 + x1 + y1)) return;
    const double dx = std::abs(x1 - x0);
    const double dy = std::abs(y1 - y0);
    if (dy > 0 && dx <= kStraight * dy) {
      const double x = (x0 + x1) / 2;
      const double top = std::min(y0, y1);
      const double bottom = std::max(y0, y1);
      rules_.push_back({x, top, bottom, 0});
      rules_.push_back({-x, -bottom, -top, 2});
    } else if (dx > 0 && dy <= kStraight * dx) {
      const double y = (y0 + y1) / 2;
      const double left = std::min(x0, x1);
      const double right = std::max(x0, x1);
      rules_.push_back({y, -right, -left, 1});
      rules_.push_back({-y, left, right, 3});
    } else {
      return;
    }
    if (rules_.size() > 2 * kMaxPageRules) {
      too_many_rules_ = true;
      rules_.clear();
    }
  }

  FontFacts font_facts(const std::shared_ptr<GfxFont>& font) {
    if (font == nullptr) return {-1, 0};
    const auto it = fonts_.find(font.get());
    if (it != fonts_.end()) return it->second.second;
    // A font object of the document keeps its space from page to page.
    const Ref id = *font->getID();
    double space = 0;
    if (const auto known = spaces_.find({id.num, id.gen}); id.num >= 0 && known != spaces_.end()) {
      space = known->second;
    } else {
      space = space_advance(*font);
      if (id.num >= 0) spaces_[{id.num, id.gen}] = space;
    }
    const FontFacts facts{static_cast<int>(fonts_.size()), space};
    fonts_.emplace(font.get(), std::pair(font, facts));
    return facts;
  }

  void close_span() {
    if (span_.empty()) return;
    // The span's glyphs that move the pen carry it: the marks drawn with a
    // letter take no advance of their own.
    const layout::Glyph* first = nullptr;
    double left = 0;
    double right = 0;
    for (const layout::Glyph& g : span_) {
      if (g.advance == 0 || g.rotation != span_.front().rotation) continue;
      const double a = std::min(g.x, g.x + g.advance);
      const double b = std::max(g.x, g.x + g.advance);
      if (first == nullptr) {
        first = &g;
        left = a;
        right = b;
      }
      left = std::min(left, a);
      right = std::max(right, b);
    }
    // A span that moves the pen not at all stands where its first glyph that
    // is not a mark was drawn.
    for (const layout::Glyph& g : span_) {
      if (first != nullptr) break;
      if (g.text.empty() || std::ranges::any_of(g.text, [](char32_t c) { return !is_mark(c); })) first = &g;
    }
    if (first == nullptr) first = &span_.front();
    if (right == left) left = right = first->x;
    layout::Glyph whole = *first;
    whole.text = span_text_;
    if (span_.size() > 1) whole.code = 0;
    whole.x = left;
    whole.advance = right - left;
    glyphs_.push_back(std::move(whole));
    span_.clear();
  }

  double page_turn_ = 1;
  std::vector<layout::Glyph> glyphs_;
  std::vector<layout::Rule> rules_;
  bool too_many_rules_ = false;
  std::vector<layout::Glyph> span_;
  std::u32string span_text_;
  int in_span_ = 0;
  size_t count_ = 0;
  bool too_many_ = false;
  // The page's fonts met so far, and the spaces of the document's fonts.
  // Each kept alive for the page, so that a form's font freed with its
  // resources leaves no address for a later font to be taken for it.
  std::map<const GfxFont*, std::pair<std::shared_ptr<GfxFont>, FontFacts>> fonts_;
  std::map<std::pair<int, int>, double> spaces_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  globalParams = std::make_unique<GlobalParams>();
  // The library's diagnostics would reach the application's standard error.
  setErrorCallback([](ErrorCategory, Goffset, const char*) {});

  // The library reads the file as it needs its parts, so a file is never
  // held in memory whole (nor twice), whatever its size.
  if (FILE* file = std::fopen(argv[1], "rb"); file == nullptr) {
    return report(proto::kIoError, std::strerror(errno));
  } else {
    std::fclose(file);
  }
  int page = 0;
  try {
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(argv[1]));
    if (!doc->isOk()) {
      if (doc->getErrorCode() == errEncrypted) {
        return report(proto::kPdfError, "the document is protected by a password");
      }
      if (doc->getErrorCode() == errOpenFile) return report(proto::kIoError, "the file could not be read");
      return report(proto::kPdfError, "the file is not a readable PDF document");
    }
    GlyphRecorder recorder;
    const int pages = doc->getNumPages();
    for (page = 1; page <= pages; ++page) {
      if (doc->getPage(page) == nullptr) {
        return report(proto::kPdfError, "page " + std::to_string(page) + " cannot be read");
      }
      doc->displayPage(&recorder, page, 72, 72, 0, false, false, false);
      if (recorder.too_many()) {
        return report(proto::kPdfError, "page " + std::to_string(page) + " too large to read: more than " +
                                            std::to_string(kMaxPageGlyphs) + " glyphs");
      }
      write_frame(proto::kPage, layout::page_text(recorder.glyphs(), recorder.rules()));
    }
  } catch (const std::bad_alloc&) {
    // The address-space limit the parent set was reached.
    if (page == 0) return report(proto::kPdfError, "the document is too large to read within the memory limit");
    return report(proto::kPdfError, "page " + std::to_string(page) + " too large to read within the memory limit");
  }
  write_frame(proto::kDone, {});
  return std::fflush(stdout) == 0 ? 0 : 3;
}
