// make-test-pdf <out.pdf> <page text>...: draws a PDF for the tests with
// cairo and pango, one page per argument (an empty one gives a blank page),
// in the DejaVu Sans font.
#include <cairo-pdf.h>
#include <pango/pangocairo.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  cairo_surface_t* surface = cairo_pdf_surface_create(argv[1], 595, 842);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 14");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_width(layout, 500 * PANGO_SCALE);
  for (int i = 2; i < argc; ++i) {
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
