#pragma once

#include <string>
#include <vector>

// Puts the text of a PDF page back into logical reading order from the
// glyphs the page draws. A producer draws each line's glyphs in display
// order or in any order it likes, each at its own origin, and a right-to-left
// word's glyphs stand left to right on the page: Arabic read as drawn comes
// out backwards. Here each glyph's facts decide the words: a space is a space
// glyph the producer drew, or a pen gap as wide as a good share of its font's
// own space; a mark belongs to the base glyph whose advance it falls in; a
// glyph whose code maps to several characters (a ligature) is one piece of
// text. Lines are then brought from display order back to logical order by
// ICU's inverse bidirectional algorithm. Compiled into the PDF text helper as
// well, so it uses nothing but the standard library and ICU. Pure and
// thread-safe.
namespace zedevared_uzo::rag::pdf_layout {

// One glyph as the page draws it, in the frame of its line (turned so that
// its text runs along x; y grows downwards).
struct Glyph {
  // The characters its code maps to (or the text the page gives for the
  // glyphs it is one of), in logical order; empty when it maps to none (a
  // kashida some producers draw as a plain glyph).
  std::u32string text;
  double x = 0;        // its origin
  double y = 0;        // its baseline
  double advance = 0;  // how far the pen moved after it, along x
  double font_size = 0;
  int font = 0;              // which of the page's fonts draws it
  double space_width = 0;    // that font's own space advance at this size; 0 when it has none
  int rotation = 0;          // its line's quarter turns, clockwise
  // Which of its font's glyphs it draws (its code in the font); 0 when not
  // known (the text the page gives for several glyphs).
  unsigned code = 0;
  // Drawn with a mirrored text matrix: the glyph faces the other way and the
  // pen moves leftwards (its advance is negative). OCR text layers write a
  // right-to-left word so, its glyphs in logical order, each left of the one
  // before.
  bool mirrored = false;
};

// A straight rule the page draws across its lines (a table's column border,
// stroked or filled as a thin rectangle), in the frame of the lines it
// crosses: at x, from top to bottom, for lines of that rotation.
struct Rule {
  double x = 0;
  double top = 0;
  double bottom = 0;
  int rotation = 0;
};

// Whether the text holds a right-to-left letter (Arabic, Hebrew, Syriac,
// Thaana, N'Ko and their presentation forms).
bool has_right_to_left(const std::u32string& text);

// The page's text in UTF-8 from its glyphs in the order they are drawn: one
// line per line drawn, each in logical order with single spaces between
// words, composed (NFC). A presentation form of an Arabic letter, ligature or
// mark in a glyph's text (some text maps give the shape the font drew) reads
// as what it stands for. A glyph continues the line of the glyph drawn
// before it when its baseline is near that line's and it turns the same way,
// unless it stands on another baseline over or under the glyphs drawn just
// before it (the second line of a table cell wrapped about the row's middle).
// A copy of a glyph drawn over one drawn before (the same text of the same
// code, font, size and advance, turned the same way, its origin within a
// tenth of the size and half the advance of the other's: Qt's bold for a
// face without one draws each line twice) is left out; letters repeated an advance apart
// stay, and so does every glyph of no character (kashida justification
// draws them over each other). A run of mirrored glyphs, each drawn where
// the pen left the one before, going leftwards, on one baseline in one font
// and size, up to a space, is one piece of text in the order drawn (an OCR
// text layer writes a right-to-left word so, its digits too).
// Glyphs stand in the order of their origins, but of two right-to-left
// glyphs where one's origin lies inside the other's advance (an alef kerned
// under the ز before it, the lam of a lam-alef drawn as two pieces) the
// order they were drawn in decides, read the way the line draws its other
// right-to-left glyphs; where the line does not show that way, of two
// whose advances hold one another the held one stands left.
// A zero-width joiner or non-joiner drawn as a glyph of its own goes by the
// same rule, with the right-to-left letters it stands between.
// A line drawn before others that stands alone at the foot of the page,
// below every other line by twice its height at least, is read last (the
// page number ConTeXt and Gnumeric draw first).
// Lines of two columns that are drawn across (side by side at one height,
// clear of one gutter) come column by column, and a table whose columns are
// drawn one after the other (a run of lines, then lines beside its last ones
// at their heights) comes row by row; the cells of a row (a gutter apart) are
// each reordered on their own. A ruled cell wrapped onto lines of its own
// below its row's line (a line wholly between two rules that run up across
// the row's line, with no rule across the cell between them) is read in its
// place in the row: the row's line is cut after the piece that holds the
// cell's first line, and a line drawn after the cell's lines beside the
// row's line, at its height, joins it (XeTeX draws a row left to right, a
// wrapped cell's lines before the cells right of it). This is done on the
// lines as drawn, before lines beside each other are joined into rows, which
// would interleave the lines of two wrapped cells of one row; the lines so
// placed are not joined by height again (Writer draws each cell whole),
// nor read as two columns with the rows below them: a gutter between two
// of a ruled row's cells is a table's. A mark (or a letter drawn with no advance, a
// piece of a ligature) goes to the letter drawn next to it on the side the
// page's producer draws marks, when near, else to the letter whose advance
// holds its origin. A space stands where the producer drew a space glyph the
// pen moved past (not one that the glyph drawn next, the pen going
// rightwards, stands over: a zero-width non-joiner drawn as the font's space
// glyph with the letter after it kerned back across it; one drawn right
// after a mark, inside the advance of the right-to-left letter before it,
// the pen going leftwards, stands left of that letter: ConTeXt's space after
// a vowelled word), where the pen moved on by more than half its font's
// space (on a page that draws its spaces, by most of a space, the drawn
// spaces measured by how far the pen moved past them; and on a line that
// draws its own spaces, after a letter that never joins the next by a fifth
// of the size at least, however narrow the font's space: Nafees Web Naskh's
// gap after ز; but on a page that draws its spaces, after a letter that
// joins the next, by 0.22 of a space, as joined letters touch, and so after
// an upright letter that never joins the next (alef, dal, teh marbuta: no
// tail reaches under the next letter, so fonts seldom kern it away) in a
// font whose gaps after such letters are two at least and half as many as
// the spaces drawn after them, and after ر ز و and their kin in a font
// that draws a pair of glyphs touching in one place and, after such a
// letter, that far apart in another (kerning, a function of the two glyphs,
// leaves them the same distance apart wherever they stand), such gaps half
// as many as the spaces drawn after those letters at least (a tab stop or a
// table cell parts a pair too); and where such
// gaps of a font are three at
// least, its words are set by the pen alone (Inkscape's separate text
// objects beside words parted by a drawn space): there by 0.4 of their
// middle after any glyph, a letter that never joins the next, a point, a
// bracket or a Latin word. A page or line draws
// its spaces when its drawn spaces are as many as its pen gaps wider than
// half a space: Inkscape draws those of some
// lines only, XeTeX a stray one. For a font without a space of its own, the
// space is measured against the page's own gaps from 0.03 of the size on, or
// a share of its glyphs' advances; on a page that draws no spaces, a gap
// after ر ز و and their kin, whose tails reach under the next letter, only
// when it is 0.9 of the line's narrowest word gap between other letters at
// least, where it has two of them: the TeX engines set a line's words apart
// by its glue, one width, while a font's kerning after such a letter opens
// a narrower gap inside a word), after an Arabic comma or semicolon
// between two right-to-left letters however close (a comma's advance may
// run up to the next word set apart by the pen),
// where a rule the page draws (a table's column border) crosses the gap
// between two glyphs at their height, clear of both or in the side bearing
// of one (within a twentieth of the size of the gap, and no deeper than the
// gap is wide: a cell set with no padding ends at its border; joined letters
// leave no gap), where the font size
// changes (a footnote mark beside a number) and where a
// Western digit meets an Arabic letter, save a one-letter word written
// against a number (و28%). But no gap without a drawn space parts a word
// after a letter whose glyph the text map gives in a form that joins the
// next letter (an initial or medial presentation form, as Qt and AbiWord
// write them), whatever the line's other gaps: no word ends there, unless
// the letter it joins is a glyph of no character or a piece of no advance
// drawn on it (XeTeX's alef of a lam-alef), or a column border drawn in
// the gap parts it (a table of a letter's forms, one to a cell). A font
// whose map gives three letters that end a word the page draws (a space
// glyph after them, or last on their line) in such a form has a wrong map
// (a final letter mapped to its initial form): its forms say nothing of
// where its words end. A font with three such gaps at
// least as wide as a word gap after a letter that joins (Qt spreads a
// justified line's glyphs evenly) sets its letters apart inside words, so
// its gaps after letters that never join are no sign of words set by the
// pen either. A glyph that maps to no character (a drawn
// kashida) fills its place inside the word it touches; one that touches no
// glyph is left out. Cells of a table row are a
// gutter apart with no space drawn between them; a drawn space stretched as
// wide by justification stays a word space.
// A line's direction is that of most of its letters (right to left on a
// tie), but a line with right-to-left letters is right to left when it keeps
// to the right edge of the page's text only, or when most of the page's
// other lines are right to left and it does not keep to the left edge only;
// a line without letters takes the direction of most of the page's lines.
// Its digits, Latin words and spaces are placed as the bidirectional
// algorithm placed them: in a right-to-left line a number whose nearest
// letters are right to left was set as a number of its own (5-0 and
// 10 20 30 read right to left), one beside a Latin word with that word; a
// footnote mark drawn left of its number in a right-to-left line reads after
// that number; a comma drawn right after a number, then a space and a
// number, was set left to right with them (TeX's $1,1$: the forward
// algorithm sets such a comma on the far side of the space); a percentage opening a line that continues an Arabic
// paragraph keeps its sign after it, and so does a range (3-1, 2023-2024):
// its numbers were set right to left around the hyphen, as the Arabic word
// ending the line before made them Arabic numbers. A line continues the
// paragraph of the one before when both are right to left, the one before
// runs to the column's left edge (or stops short of it by less than this
// line's first word, which did not fit there), or to the left edge of a
// paragraph set in from it, shown by the paragraph's other lines (a block
// of right-to-left lines at the right edge, one step apart), and its last
// strong letter is
// right to left (a colon or digits after it change nothing), and it starts
// at the right edge; where the hyphen's neighbours were drawn right to
// left the page shows it alone. Brackets and guillemets read as drawn: most
// producers map each mirrored glyph to the character the text holds; a page
// whose pairs (within a line, or opening on one line and closing on a later
// one with none of their kind between) show the characters of the shapes
// drawn (the TeX engines) has them turned back. A Latin word of a
// right-to-left line keeps a backslash or opening bracket drawn right before
// its letters and a closing bracket or star right after them, brackets that
// pair within the word (XeTeX's \lr runs: \par, (Package), \lipsum[4-7]),
// where the forward algorithm would have set them outside it. A plus or
// minus sign ending a number that stands as a word of its own goes before it
// (a spreadsheet's cell of figures set left to right draws +3.5).
std::string page_text(const std::vector<Glyph>& glyphs, const std::vector<Rule>& rules = {});

}  // namespace zedevared_uzo::rag::pdf_layout
