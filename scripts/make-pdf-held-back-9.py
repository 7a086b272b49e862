#!/usr/bin/env python3
"""Writes the ninth held-back set in tests/fixtures/arabic-pdf/held-back-9.

Laid out as the eighth set and made by its means (imported: the fourth set's
script makes the pages, the fifth's decides where the pen leaves a gap, the
sixth's makes the checks, the seventh's writes the pen and guard pages, the
eighth's places Inkscape objects between their advances). This set's own are
the texts, the faces, the pen's patterns, and three kinds of guard the older
scripts do not make:

- a Writer page set justified (`align`; Writer stretches Arabic lines with
  kashidas), or with a small positive letter spacing (`letter_spacing`, cm);
- Inkscape text objects with a small positive letter spacing
  (`letter_spacing`, px);
- an Inkscape page of flowed text, justified in a frame (producer
  `inkscape-flowed`).

Five Inkscape pages where some word spaces are drawn and others are left to
the pen, only after ر, ز, و and their kin (one of them in a face whose own
kerning leaves a gap inside words after ر and ز), and guards where every space
is drawn, in faces with that kerned gap. For each the script writes:

  sources/<name>.svg|.fodt         what the producer was given
  expected/<name>.txt              the text in logical order, as the page shows it
  <name>.pdf                       the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-9.py [NAME...]   (all by default)

Needs (only here): inkscape, mupdf-tools, libreoffice-writer, poppler-utils and
the fonts of fonts-noto-extra, fonts-noto-ui-extra and fonts-dejavu-extra.
"""
import html
import importlib.util
import shutil
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-9"

_spec = importlib.util.spec_from_file_location("held_back_8", ROOT / "scripts/make-pdf-held-back-8.py")
hb8 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb8)
hb7, hb6, hb5, hb4 = hb8.hb7, hb8.hb6, hb8.hb5, hb8.hb4
hb = hb4.hb
hb8.OUT = hb7.OUT = hb4.OUT = OUT

# --- The texts -------------------------------------------------------------

NEWS_PORT = [
    "أعلنت إدارة ميناء أم قصر يوم 7/4/2026 أن السفينة الألمانية Hamburg Star رست في الرصيف الثالث وعلى متنها "
    "1200 حاوية، وهي أكبر شحنة يستقبلها الميناء منذ عشر سنوات.",
    "وقال مدير الميناء جعفر الحلو إن فرق العمل تتناوب على مدار الساعة، وأضاف: «سنفرغ الحمولة كلها خلال 48 ساعة "
    "ونرسلها بالقطار إلى بغداد».",
    "وأشار الوزير إلى أن الحكومة تنوي توسيع الرصيف بطول 600 متر (بتمويل من البنك الدولي) قبل نهاية 2027، "
    "وأن العمل سيبدأ في شهر تموز.",
]
# Few words end in ر, ز or و before another Arabic word: five gaps on the page.
NEWS_TRAIN = [
    "انطلقت صباح الأحد 15/3/2026 أول رحلة لقطار بغداد السريع نحو البصرة، وقطعت المسافة في 4 ساعات بدلا من "
    "9 ساعات في الخطوط القديمة.",
    "وقالت المتحدثة باسم الشركة سلمى الكبيسي إن القطار صنع في مصانع Alstom الفرنسية، ويتسع لخمسمئة راكب "
    "(منهم 60 في الدرجة الأولى)، وأضافت: «نأمل أن يصبح القطار وسيلة السفر الأولى في البلاد».",
]
# No lam-alef and no lam with alef maksura with a mark on them (the reader
# gives their marks in another order).
STORY_BRIDGE = [
    "جَلَسَ سَمِيرٌ قُرْبَ النَّهْرِ يَنْظُرُ نَحْوَ الْقَوَارِبِ، وَكَانَ جَدُّهُ يَحْكِي لَهُ قِصَّةَ الْجِسْرِ "
    "الْقَدِيمِ وَالسُّوقِ الَّتِي كَانَتْ قُرْبَ ضِفَّتِهِ.",
    "فَسَأَلَهُ سَمِيرٌ: مَتَى بُنِيَ الْجِسْرُ يَا جَدِّي؟ فَضَحِكَ الْجَدُّ وَقَالَ: بَنَاهُ النَّاسُ قَبْلَ أَنْ "
    "يُولَدَ أَبُوكَ، ثُمَّ غَنَّى لَحْنًا عَنِ الْقَمَرِ وَالْبَحْرِ حَتَّى غَابَتِ الشَّمْسُ.",
]
NEWS_AIRPORT = [
    "فرودگاه امام خمینی روز 25/11/1404 اعلام کرد که پرواز های شبانه به دلیل مه غلیظ تا ساعت 10 صبح لغو شده "
    "است و مسافران در سالن انتظار مانده اند.",
    "مدیر روابط عمومی فرودگاه گفت: «بیش از 40 پرواز در فهرست تأخیر است و هر مسافر یک وعده غذای رایگان "
    "می گیرد».",
    "به گزارش خبرگزاری AFP، هواپیمای شرکت Lufthansa (پرواز 601) پس از دو ساعت انتظار به فرودگاه شیراز رفت و "
    "آنجا نشست.",
]
# The pen's gaps after ر, ز and و, and the face's own kerned gaps inside
# words after ر and ز before a final ع, ح or ج, on one page.
NEWS_GROWER = [
    "يخرج المزارع حسن كل صباح إلى مزرعته في قرية الزهور قرب الشارع العام، ويزرع الطماطم والخيار في حقل "
    "مساحته 5 دونمات، ويوزع الماء بمضخة من شركة Grundfos.",
    "وقال المهندس منذر الراوي يوم 3/3/2026 إن الفرع الجديد للجمعية سيشرح للمزارعين طرق الري الحديث، وأضاف: "
    "«نريد أن يسرع الحصاد هذا الموسم» (قبل حلول الصيف)، ثم يخرج الجميع إلى المسرح للاحتفال بالفرح.",
]
# Every space drawn; many words hold ر or ز before a final ع, ح or ج.
GUARD_NURSERY = [
    "في الشارع الخلفي من المدينة مشتل كبير يزرع فيه العمال شتلات النخيل، ويخرج صاحبه كل صباح ليوزع العمل "
    "بينهم، ويشرح لكل عامل ما يزرع في يومه، ثم يسرع إلى الفرع الثاني قرب برج الماء.",
    "وفي الربيع يعم الفرح المشتل حين يأتي المزارع من القرى ليشتري ما زرع العمال، ويخرج الأطفال إلى المسرح "
    "الصغير، ويتوزع الزوار بين الممرات حتى يرجع الجميع إلى بيوتهم.",
]
GUARD_CLINIC = [
    "افتتح الفرع الجديد للعيادة في الشارع الرئيسي، ويخرج الطبيب كل يوم إلى المزارع القريبة ليشرح للناس كيف "
    "يزرع الوعي الصحي في بيوتهم، ويوزع الدواء على المرضى، ويسرع إلى المسرح حيث تقام الندوات.",
    "وقال مدير الفرع إن الفرح عم الحي حين وصل الأطباء، وإن كل مزارع سيحصل على فحص مجاني، وإن برج العيادة "
    "سيضاء كل ليلة ليرى الجميع الطريق.",
]
GUARD_LIBRARY = [
    "في المكتبة العامة قرب الشارع القديم يتوزع القراء بين الرفوف، ويخرج أمين المكتبة الكتب النادرة كل خميس، "
    "ويشرح للزوار تاريخ المخطوطات، ويسرع الطلاب إلى قاعة البحث قبل الظهر.",
    "وفي الحديقة المجاورة يزرع المتطوعون الورد، ويقام على المسرح المفتوح حفل يعم فيه الفرح، ثم يخرج الجميع "
    "إلى برج الساعة، ويرجع كل منهم بكتاب جديد.",
]
GUARD_BAKERY = [
    "يخرج الخباز من فرنه قبل الفجر، ويوزع الخبز على دكاكين الشارع، ويشرح لابنه كيف يسرع العجين في الشتاء، ثم "
    "يرجع إلى الفرع الصغير قرب المسرح.",
    "ويأتي المزارع كل أسبوع بالقمح الذي زرع، فيعم الفرح المخبز، ويتوزع العمال بين الأفران، ويصعد الصبي إلى "
    "برج البيت ليرى الحقول.",
]

# --- Where the pen leaves the gap ------------------------------------------------

AFTER_R_Z_W = hb8.AFTER_R_Z_W

# --- Writer: justified, or with letter spacing ---------------------------------------


def make_writer(name, f, work):
    source = OUT / "sources" / f"{name}.fodt"
    page = hb.fodt(dict(hb7.blocks_page(f), align=f.get("align", "start")))
    if f.get("letter_spacing"):
        page = page.replace("<style:text-properties ", f'<style:text-properties fo:letter-spacing="'
                            f'{f["letter_spacing"]}cm" ', 1)
    source.write_text(page)
    hb.run(["soffice", f"-env:UserInstallation=file://{work}/lo-profile", "--headless", "--convert-to",
            "pdf:writer_pdf_Export", "--outdir", str(work), str(source)], work)
    shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


# --- Inkscape: flowed text justified in a frame --------------------------------------


def flowed_page(f):
    size_px = f["size"] * hb4.PX_PER_PT
    style = (f"font-family:'{f['family']}';font-size:{size_px:.2f}px;line-height:1.6;direction:rtl;"
             "text-align:justify;writing-mode:rl-tb;fill:#000000")
    paras = "\n".join(f"<flowPara>{html.escape(p, quote=False)}</flowPara>" for p in f["paragraphs"])
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="210mm" height="297mm" viewBox="0 0 793.7 1122.5">\n'
            f'<flowRoot xml:space="preserve" style="{style}"><flowRegion><rect x="95" y="90" '
            f'width="{f["width"] * 37.8:.1f}" height="900"/></flowRegion>\n{paras}\n</flowRoot>\n</svg>\n')


def make_flowed(name, f, work):
    source = OUT / "sources" / f"{name}.svg"
    source.write_text(flowed_page(f))
    hb.run(["inkscape", "--export-type=pdf", f"--export-filename={OUT / (name + '.pdf')}", str(source)], work)


# --- Inkscape: text objects with letter spacing --------------------------------------

_svg_page = hb4.svg_page


def svg_page(f, placed):
    """The fourth set's page, with f["letter_spacing"] (px) on every object."""
    page = _svg_page(f, placed)
    return page.replace("direction:rtl;", f"direction:rtl;letter-spacing:{f['letter_spacing']}px;") \
        if f.get("letter_spacing") else page


hb4.svg_page = svg_page
hb4.MAKERS.update(writer=make_writer, **{"inkscape-flowed": make_flowed})


def load_fixtures():
    hb4.FIXTURES.clear()
    for name, font, size, text, gap, advance, lang in [
        ("news-inkscape-notosanssmcnmd", "Noto Sans Arabic SemCond Med", 12, NEWS_PORT, 0.05, True, "ar"),
        ("news-inkscape-notosanscondlight", "Noto Sans Arabic Cond Light", 16, NEWS_TRAIN, 0.2, True, "ar"),
        ("story-inkscape-notosanssmbd", "Noto Sans Arabic SemBd", 17, STORY_BRIDGE, 0.2, False, "ar"),
        ("news-inkscape-dejavusanscondbold", "DejaVu Sans Condensed", 11, NEWS_AIRPORT, 0.09, True, "fa"),
        ("news-inkscape-notosansuismcn", "Noto Sans Arabic UI SmCn", 14, NEWS_GROWER, 0.16, True, "ar"),
    ]:
        hb7.pen_page(name, font, size, text, AFTER_R_Z_W, gap, lang, "after ر, ز and و only" + (
            "; the face's kerning leaves a gap after ر and ز before a final ع, ح or ج" if "UI" in font else ""),
                     story=text is STORY_BRIDGE, advance=advance,
                     between="between the advances" if advance else "of ink")
    hb4.FIXTURES["news-inkscape-dejavusanscondbold"].update(weight="bold", font="DejaVu Sans Condensed Bold")
    kerning = "every space drawn; the face's kerning leaves a gap after ر and ز before a final ع, ح or ج"
    hb4.fixture("guard-writer-notosansuixcnmd", producer="writer", font="Noto Sans Arabic UI XCn Md", size=13,
                paragraphs=GUARD_NURSERY, width=12, align="justify", item=1, description="justified; " + kerning)
    hb4.fixture("guard-inkscape-notosansuilt", producer="inkscape-flowed", font="Noto Sans Arabic UI Lt",
                family="Noto Sans Arabic UI Lt", size=15, paragraphs=GUARD_LIBRARY, width=13, item=1,
                description="flowed text justified in a frame; " + kerning)
    hb7.guard_pages(kerning, ("guard-inkscape-notosansuixcnsmbd", "Noto Sans Arabic UI XCn SmBd", 16, GUARD_BAKERY),
                    ("guard-writer-notosansuismcnsmbd", "Noto Sans Arabic UI SmCn SmBd", 14, GUARD_CLINIC))
    hb4.FIXTURES["guard-inkscape-notosansuixcnsmbd"].update(
        letter_spacing=0.6, description="letter spacing 0.6 px; " + kerning)
    hb4.FIXTURES["guard-writer-notosansuismcnsmbd"].update(
        letter_spacing=0.02, description="letter spacing 0.02 cm; " + kerning)
    hb6.add_checks()


if __name__ == "__main__":
    hb4.main(load_fixtures)
