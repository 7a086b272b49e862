// make-test-pdf [--font DESC] <out.pdf> [--font DESC] <page text>...: draws a
// PDF for the tests with cairo and pango, one page per argument (an empty one
// gives a blank page), in the DejaVu Sans font unless --font names another
// pango font description ("Noto Naskh Arabic 13"); a --font among the pages
// sets the font of the pages after it. Right-to-left paragraphs are set
// right-aligned, as pango does for them by itself. With SOURCE_DATE_EPOCH set
// the file carries that time as its creation date, so the same pages give the
// same bytes.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  const char* font_name = "DejaVu Sans 14";
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--font") == 0) {
    font_name = argv[2];
    first = 3;
  }
  if (argc < first + 1) return 2;
  cairo_surface_t* surface = cairo_pdf_surface_create(argv[first], 595, 842);
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const std::time_t seconds = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
    std::tm utc{};
    char date[32];
    if (gmtime_r(&seconds, &utc) != nullptr && std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc) > 0)
      cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, date);
  }
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(font_name);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_width(layout, 500 * PANGO_SCALE);
  for (int i = first + 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--font") == 0 && i + 1 < argc) {
      pango_font_description_free(font);
      font = pango_font_description_from_string(argv[++i]);
      pango_layout_set_font_description(layout, font);
      continue;
    }
    if (argv[i][0] != '\0') {
      cairo_move_to(cr, 40, 40);
      pango_layout_set_text(layout, argv[i], -1);
      pango_cairo_show_layout(cr, layout);
    }
    cairo_show_page(cr);
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok ? 0 : 1;
}
