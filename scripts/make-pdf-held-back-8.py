#!/usr/bin/env python3
"""Writes the eighth held-back set in tests/fixtures/arabic-pdf/held-back-8.

Laid out as the seventh set and made by the same means (the fourth set's
script makes the pages, the fifth's decides where the pen leaves a gap, the
sixth's makes the checks, the seventh's writes the Writer page; all imported).
Only the texts, the faces, the pen's patterns, and two things the older
scripts do not do are this set's own:

- an Inkscape page may set its objects a given distance apart between the
  glyphs' advances (`advance=True`), not between their ink: each object's
  advance is read from a probe PDF (`mutool trace`);
- a TeX page may be ragged on the left or set with shrunk word spaces
  (`tex_extra`, lines put before the text).

Six Inkscape pages where some word spaces are drawn and others are left to
the pen (on four only after ر, ز, و and their kin; on one after those and
after ا, د and ة; on one whole lines), two guards where every space is drawn
and the face's kerning leaves a gap inside words after ر and ز (Inkscape and
Writer), and four TeX pages (XeLaTeX and LuaLaTeX), which draw no space
glyph, in faces with that same gap. For each the script writes:

  sources/<name>.svg|.fodt|.tex    what the producer was given
  expected/<name>.txt              the text in logical order, as the page shows it
  <name>.pdf                       the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-8.py [NAME...]   (all by default)

Needs (only here): inkscape, mupdf-tools, libreoffice-writer, texlive-xetex,
texlive-luatex, texlive-lang-arabic, poppler-utils and the fonts of
fonts-noto-extra, fonts-noto-ui-extra and fonts-dejavu-extra.
"""
import importlib.util
import re
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-8"

_spec = importlib.util.spec_from_file_location("held_back_7", ROOT / "scripts/make-pdf-held-back-7.py")
hb7 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb7)
hb6, hb5, hb4 = hb7.hb6, hb7.hb5, hb7.hb4
hb7.OUT = hb4.OUT = OUT

# --- The texts -------------------------------------------------------------

NEWS_MUSEUM = [
    "زار وزير الثقافة يوم 12/5/2026 متحف الموصل بعد ترميم قاعاته الأربع، وقال إن المتحف سيستقبل الزوار "
    "ابتداء من شهر حزيران القادم.",
    "وأوضح مدير المتحف عمر الخزرجي أن خبراء من متحف Louvre ساعدوا في ترميم 130 قطعة أثرية، وأضاف: «نريد أن "
    "يرى كل زائر تاريخ نينوى كما كان».",
    "وتعرض القاعة الكبرى (وهي أوسع قاعات المتحف) تماثيل من العصر الآشوري بطول 4 أمتار، وسيكون الدخول مجانيا "
    "لطلاب المدارس.",
]
NEWS_RAIN = [
    "أعلنت مديرية الزراعة في نينوى يوم 3/2/2026 أن الأمطار الأخيرة أنقذت محصول القمح في 70% من الأراضي، "
    "بعد موسمين من الجفاف.",
    "وقال المهندس الزراعي نزار الطائي إن المديرية وزعت 900 طن من البذور على المزارعين، وأضاف: «نتوقع حصادا "
    "وفيرا في شهر أيار».",
    "وأشار إلى أن وزارة الموارد المائية أطلقت مشروع ري حديث بتمويل من منظمة FAO (بكلفة 12 مليون دولار) "
    "يشمل 40 قرية.",
]
NEWS_TEHRAN = [
    "سازمان هواشناسی روز 18/10/1404 اعلام کرد که بارش برف در شمال کشور تا پایان هفته ادامه دارد و دمای "
    "هوا به 12 درجه زیر صفر می رسد.",
    "مدیر راهداری استان مازندران گفت: «جاده چالوس از امروز بسته است و رانندگان باید از آزادراه تهران شمال "
    "بروند».",
    "به گزارش خبرگزاری Reuters، برف سنگین در روزهای اخیر به 300 روستا آسیب زده است (بیشتر در استان گیلان).",
]
NEWS_LIBRARY = [
    "کتابخانه مرکزی شیراز روز 2/8/1404 پس از دو سال بازسازی دوباره باز شد و اکنون 85 هزار جلد کتاب و 400 "
    "نسخه خطی در آن نگهداری می شود.",
    "مدیر کتابخانه زهره رزاقی گفت: «هر روز بیش از 600 نفر به تالار مطالعه می آیند و ما ساعت کار را تا 22:00 "
    "افزایش داده ایم».",
    "به گفته او، نرم افزار تازه کتابخانه را شرکت Oracle (با همکاری دانشگاه شیراز) ساخته است.",
]

# No lam-alef with a mark on it: the reader gives its marks in another order
# (a fault of its own, not this set's); a shadda with its vowel reads right
# in this face.
STORY_BOAT = [
    "رَكِبَ عُمَرُ وَأَبُوهُ زَوْرَقًا صَغِيرًا فِي نَهْرِ دِجْلَةَ عِنْدَ الْفَجْرِ، وَكَانَ الْمَاءُ هَادِئًا "
    "وَالطُّيُورُ تَطِيرُ فَوْقَ الشَّاطِئِ.",
    "فَرَمَى أَبُوهُ شَبَكَتَهُ وَانْتَظَرَا سَاعَةً، ثُمَّ سَحَبَاهَا فَوَجَدَا فِيهَا سَمَكَةً كَبِيرَةً، فَضَحِكَ "
    "عُمَرُ وَقَالَ: سَنَأْكُلُ الْيَوْمَ عَشَاءً لَذِيذًا.",
]
NEWS_FESTIVAL = [
    "افتتح مهرجان بابل الدولي دورته الجديدة مساء 20/9/2025 بمشاركة 35 فرقة من 12 دولة، ويستمر المهرجان "
    "سبعة أيام على المسرح الروماني.",
    "وقال رئيس اللجنة المنظمة حيدر السلطاني إن فرقة Kodo اليابانية ستقدم عرضها يوم الجمعة، وأضاف: «جئنا "
    "بالعالم إلى بابل هذا العام».",
    "وتباع التذاكر بسعر 10 آلاف دينار (والدخول مجاني للأطفال) من الساعة 9:00 صباحا.",
]
# Every space drawn; many words hold ر or ز before a final ع, ح or ج, where
# the face's kerning leaves a gap inside the word.
GUARD_ORCHARD = [
    "خرج المزارع سامر من بيته قبل الفجر ليزرع شتلات الرمان في مزرعته قرب المسرح القديم، وكان الفرح يملأ قلبه "
    "لأن الزرع نما سريعا هذا العام.",
    "وشرح لابنه كيف يوزع الماء بين الأشجار، وكيف يخرج الحشائش من جذورها، ثم صعدا إلى برج الماء ليريا "
    "الفرع الجديد من النهر، ورجع كل منهما فرحا بما زرع.",
    "وفي المساء يسرع الجيران إلى مزرعته ليشربوا الشاي، ويشرح لهم سامر كيف يتوزع العمل بين الأبناء، ثم يخرج "
    "الجميع إلى الشارع ليروا برج الكنيسة القديم، ويعم الفرح المزارع كلها.",
]
GUARD_THEATRE = [
    "في شارع المسرح الكبير يتوزع الباعة على الرصيف كل مساء، ويخرج الأطفال مع أهلهم إلى المسرح ليشاهدوا "
    "عرض الدمى، ويشرح الممثل لهم قصة المزارع والذئب.",
    "وقال مدير الفرع إن المسرح سيزرع أشجارا في الشارع، وإن الفرح سيعم الحي حين يخرج الجمهور إلى الساحة، "
    "وإن برج الساعة سيضاء كل ليلة.",
    "ويسرع عمال الفرع إلى تزيين الشارع قبل العيد، ويوزع المسرح تذاكر مجانية على أبناء كل مزارع في الريف، "
    "ويخرج المغني إلى المسرح ليشرح للجمهور قصة الزرع والحصاد، فيعم الفرح القاعة.",
]
TEX_FARM = [
    "يخرج المزارع كل صباح إلى مزرعته البعيدة، فيزرع القمح والشعير ويوزع الماء على الحقول، ويشرح لأبنائه كيف "
    "يتوزع الزرع بين الأرض والسماء، ثم يرجع إلى بيته فرحا بما زرع.",
    "وفي الخريف يسرع الجيران إلى المزارع لمساعدته في الحصاد، ويخرج الأطفال إلى الفرع القريب من النهر، ويقام "
    "حفل على المسرح الصغير قرب برج الماء، فيعم الفرح القرية كلها.",
]
TEX_MARKET = [
    "في سوق المدينة القديم يتوزع الباعة على جانبي الشارع، ويخرج صاحب المخبز الخبز الحار كل صباح، ويشرح "
    "العطار للزبائن فوائد الأعشاب، ويسرع الحمالون بين الدكاكين.",
    "وقرب المسرح الكبير فرع لمصرف زراعي يقرض المزارعين، وبجانبه برج قديم يصعده الزوار ليروا الشارع كله، "
    "ويرجع الناس في المساء فرحين إلى بيوتهم.",
]
TEX_SCHOOL = [
    "يزرع التلاميذ في حديقة المدرسة أشجار الزيتون، ويخرج المعلم معهم كل خميس إلى مزارع القرية ليشرح لهم كيف "
    "يتوزع الماء في الحقول، وكيف يسرع نمو الزرع في الربيع.",
    "وفي آخر العام يقيم المدير حفلا على المسرح، ويشرح كل تلميذ ما زرع، ثم يخرج الجميع إلى الشارع فرحين، "
    "ويصعدون إلى برج المدرسة، ويرجع كل منهم إلى بيته بشتلة.",
]
TEX_FESTIVAL = [
    "يخرج أهل المدينة كل ربيع إلى مهرجان الزهور في الشارع الكبير، ويتوزع المزارعون على الأرصفة، ويشرح كل "
    "مزارع للزوار كيف يزرع الورد، ويسرع الأطفال إلى المسرح المفتوح قرب برج الساعة.",
    "ويقدم الفرع المحلي للمصرف الزراعي جوائز لأجمل مزرعة، ويرجع الفائزون فرحين، ويعم الفرح الحي حتى المساء، "
    "ثم يخرج الجميع إلى الساحة لرؤية الألعاب النارية.",
]

# --- Where the pen leaves the gap ----------------------------------------------

# ر, ز and و and their kin in Persian, Kurdish and Urdu.
R_Z_W = set("رزوؤژڑڕۆ")
AFTER_R_Z_W = hb7.after(R_Z_W)
AFTER_R_Z_W_AND_ALEF_DAL_TEH = hb7.after(R_Z_W | set("اأإآدة"))

# --- Inkscape objects set apart between their advances ------------------------------

GLYPH = re.compile(r'<g unicode=".*?" glyph="\d+" x="([-\d.]+)" y="([-\d.]+)" adv="([-\d.]+)"')
SIZE = re.compile(r'trm="([-\d.]+)')


def advances(f, segments, work):
    """The advance of each segment in px, from a probe PDF with one segment
    a line (the glyphs' positions and advances, by `mutool trace`)."""
    size_px = f["size"] * hb4.PX_PER_PT
    step = size_px * 2.5
    per_page = int(1000 // step)
    pages = []
    for start in range(0, len(segments), per_page):
        part = [(700.0, 60 + k * step, s) for k, s in enumerate(segments[start:start + per_page])]
        (work / "probe.svg").write_text(hb4.svg_page(f, part))
        subprocess.run(["inkscape", "--export-type=pdf", f"--export-filename={work / 'probe.pdf'}",
                        str(work / "probe.svg")], check=True, capture_output=True)
        trace = subprocess.run(["mutool", "trace", str(work / "probe.pdf")], check=True, capture_output=True,
                               text=True).stdout
        lines, size = {}, 0.0
        for row in trace.splitlines():
            m = SIZE.search(row)
            if m:
                size = float(m.group(1))
            m = GLYPH.search(row)
            if m:
                x, y, adv = float(m.group(1)), float(m.group(2)), float(m.group(3)) * size
                lo, hi = lines.get(round(y / (step * 0.75)), (x, x + adv))
                lines[round(y / (step * 0.75))] = (min(lo, x), max(hi, x + adv))
        pages += [(hi - lo) / 0.75 for _, (lo, hi) in sorted(lines.items())]
    assert len(pages) == len(segments), (len(pages), len(segments))
    return pages


def placed_by_advance(f, work):
    """As the fourth set's placing, but the objects f["gap"] em apart
    between their advances."""
    size_px = f["size"] * hb4.PX_PER_PT
    right, top, leading = 718.0, 110.0, size_px * 1.9
    lines = [hb4.segments(words, hb4.pen_rule(f, n)) for n, words in enumerate(hb4.inkscape_lines(f))]
    widths = advances(f, [s for line in lines for s in line], work)
    placed, k, y = [], 0, top
    for n, line in enumerate(lines):
        x = right
        for s in line:
            placed.append((x, y, s))
            x -= widths[k] + hb4.line_gap(f, n) * size_px
            k += 1
        y += leading
    return placed


_placed_by_ink = hb4.placed_objects


def placed_objects(f, work):
    return placed_by_advance(f, work) if f.get("advance") else _placed_by_ink(f, work)


hb4.placed_objects = placed_objects

# --- TeX with other paragraph settings ---------------------------------------------

_tex_page = hb4.tex_page


def tex_page(f):
    """The fourth set's TeX page, with f["tex_extra"] put before the text."""
    page = _tex_page(f)
    extra = f.get("tex_extra")
    return page.replace(r"\begin{document}" + "\n", r"\begin{document}" + "\n" + extra + "\n") if extra else page


hb4.tex_page = tex_page


def load_fixtures():
    hb4.FIXTURES.clear()
    for name, font, size, text, rule, gap, advance, lang, what in [
        ("news-inkscape-notosanscondsembd", "Noto Sans Arabic Cond SemBd", 12, NEWS_MUSEUM, AFTER_R_Z_W, 0.06, True,
         "ar", "after ر, ز and و only"),
        ("news-inkscape-notosanscondmed", "Noto Sans Arabic Cond Med", 14, NEWS_RAIN, AFTER_R_Z_W, 0.14, True, "ar",
         "after ر, ز and و only"),
        ("news-inkscape-dejavusanscond", "DejaVu Sans Condensed", 11, NEWS_TEHRAN, AFTER_R_Z_W, 0.25, True, "fa",
         "after ر, ز, ژ and و only"),
        ("news-inkscape-notosansextcondsembd", "Noto Sans Arabic ExtCond SemBd", 13, NEWS_LIBRARY, AFTER_R_Z_W, 0.22,
         False, "fa", "after ر, ز, ژ and و only"),
        ("story-inkscape-notosansextcondlight", "Noto Sans Arabic ExtCond Light", 18, STORY_BOAT,
         AFTER_R_Z_W_AND_ALEF_DAL_TEH, 0.12, True, "ar", "after ر, ز and و and after ا, د and ة"),
        ("news-inkscape-notosansmed", "Noto Sans Arabic Med", 10, NEWS_FESTIVAL, hb5.EVEN_LINES, (0.18, 0.18, 0.1),
         True, "ar", "on every other line, whole lines without a drawn space"),
    ]:
        hb7.pen_page(name, font, size, text, rule, gap, lang, what, story=text is STORY_BOAT, advance=advance,
                     between="between the advances" if advance else "of ink")
    kerning = "the face's kerning leaves a gap after ر and ز before a final ع, ح or ج"
    hb7.guard_pages(kerning, ("guard-inkscape-notosansuismcnmd", "Noto Sans Arabic UI SmCn Md", 15, GUARD_ORCHARD),
                    ("guard-writer-notosansuimd", "Noto Sans Arabic UI Md", 14, GUARD_THEATRE))
    no_space = "no space glyph drawn, the words set apart by the pen; " + kerning
    hb4.fixture("kern-xelatex-notosansuicnsmbd", producer="xelatex", font="Noto Sans Arabic UI Condensed SemiBold",
                size=14, paragraphs=TEX_FARM, width=12, item=1, description="justified, polyglossia; " + no_space)
    hb4.fixture("kern-lualatex-notosansuismbd", producer="lualatex", font="Noto Sans Arabic UI SemiBold",
                size=12, paragraphs=TEX_MARKET, width=12, item=1, tex_extra=r"\raggedright",
                description="ragged left, babel; " + no_space)
    hb4.fixture("kern-lualatex-notosansuixcnlt", producer="lualatex", font="Noto Sans Arabic UI ExtraCondensed Light",
                size=16, paragraphs=TEX_SCHOOL, width=11, item=1, description="justified, babel; " + no_space)
    hb4.fixture("tight-xelatex-notosansuicnmd", producer="xelatex", font="Noto Sans Arabic UI Condensed Medium",
                size=13, paragraphs=TEX_FESTIVAL, width=9, item=1,
                tex_extra=r"\spaceskip=0.9\fontdimen2\font plus 0.3\fontdimen2\font minus 0.15\fontdimen2\font",
                description="justified in a narrow column, word spaces shrunk, polyglossia; " + no_space)
    hb6.add_checks()


if __name__ == "__main__":
    hb4.main(load_fixtures)
