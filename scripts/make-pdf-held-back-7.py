#!/usr/bin/env python3
"""Writes the seventh held-back set in tests/fixtures/arabic-pdf/held-back-7.

Laid out as the sixth set and made by the same means: the fourth set's script
(scripts/make-pdf-held-back-4.py) makes the Inkscape pages, the fifth's
(scripts/make-pdf-held-back-5.py) decides where the pen leaves a gap, the
sixth's (scripts/make-pdf-held-back-6.py) makes the checks, and the
first set's script (scripts/make-pdf-held-back-faults.py) writes the Writer
source. Only the texts, the faces and the pen's patterns are
this set's own. Six Inkscape pages where some word spaces are drawn and
others are left to the pen (after some or all of the letters that never join
the next on three of them, whole lines on one, a mix on one, a Persian page),
and three guard pages where every space is drawn and the face's own kerning
leaves a gap inside words after ر and ز, which must stay joined: one from
Inkscape, one from Writer, one from XeLaTeX. For each the script writes:

  sources/<name>.svg|.fodt|.tex    what the producer was given
  expected/<name>.txt              the text in logical order, as the page shows it
  <name>.pdf                       the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-7.py [NAME...]   (all by default)

Needs (only here): inkscape, libreoffice-writer, texlive-xetex, texlive-lang-arabic,
poppler-utils and
the fonts of fonts-arabeyes, fonts-kacst, fonts-noto-extra
and fonts-noto-ui-extra.
"""
import importlib.util
import shutil
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-7"

_spec = importlib.util.spec_from_file_location("held_back_6", ROOT / "scripts/make-pdf-held-back-6.py")
hb6 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb6)
hb5 = hb6.hb5
hb4 = hb5.hb4
hb = hb4.hb
hb4.OUT = OUT

# --- The texts -------------------------------------------------------------

NEWS_BRIDGE = [
    "أعلنت وزارة الإعمار يوم 4/2/2026 افتتاح جسر جديد فوق نهر دجلة بطول 850 مترا، بعد عامين من العمل في أثناء "
    "الشتاء والصيف دون توقف.",
    "وقال المهندس فراس الجبوري إن شركة Hyundai نفذت المشروع بكلفة 95 مليون دولار، وأضاف: «سيختصر الجسر زمن "
    "الرحلة إلى النصف تقريبا».",
    "ويربط الجسر (وهو الرابع في المدينة) حي الزهراء بوسط المدينة، وستعبره 40 ألف سيارة كل يوم ابتداء من "
    "الأسبوع القادم.",
]
NEWS_HOSPITAL = [
    "افتتح مستشفى الزهور في مدينة كركوك يوم 19/10/2025 جناحا جديدا لأمراض القلب يضم 64 سريرا وغرفتين "
    "للعمليات.",
    "وأوضح مدير المستشفى الدكتور منذر العبيدي أن أجهزة القسطرة (من صنع شركة Philips) وصلت الشهر الماضي، وقال: "
    "«نستقبل الآن المرضى من كل محافظات الشمال».",
    "ويعمل في الجناح 22 طبيبا و 75 ممرضا وممرضة على مدار الساعة، ويزور الجناح كل شهر وفد من مركز القلب في بغداد برئاسة الدكتور نبيل أبو طالب.",
]
# No shadda: the Noto Naskh faces draw a shadda with its vowel as one glyph,
# which cairo leaves with no character in the text layer.
STORY_BIRD = [
    "خَرَجَتْ هُدَى مَعَ أَخِيهَا زَيْدٍ إِلَى الْحَدِيقَةِ بَعْدَ الْمَطَرِ، فَوَجَدَا عُصْفُورًا صَغِيرًا "
    "يَرْتَجِفُ تَحْتَ شَجَرَةِ الْعِنَبِ، وَجَنَاحُهُ مَبْلُولٌ بِالْمَاءِ.",
    "فَحَمَلَتْهُ هُدَى بِرِفْقٍ إِلَى الْبَيْتِ، وَوَضَعَهُ زَيْدٌ قُرْبَ الْمِدْفَأَةِ إِلَى أَنْ يَبِسَ رِيشُهُ، "
    "وَبَعْدَ سَاعَةٍ فَتَحَا بَابَ الْمَطْبَخِ فَطَارَ الْعُصْفُورُ وَهُوَ يُنْشِدُ فَرِحًا.",
]
NEWS_SOLAR = [
    "نظمت نقابة المهندسين في البصرة يوم 8/3/2026 ندوة عن الطاقة الشمسية حضرها 350 مهندسا وطالبا من 6 "
    "جامعات.",
    "وقالت الباحثة ريم الساعدي إن كلفة الألواح انخفضت بنسبة 40% خلال 5 سنوات، وأضافت: «يمكن لكل بيت أن ينتج "
    "نصف حاجته من الكهرباء».",
    "وعرضت شركة ABB نموذجا لمحطة صغيرة (بقدرة 2 ميغاواط) تكفي لتشغيل 800 منزل في القرى البعيدة عن الشبكة.",
]
NEWS_FOOTBALL = [
    "تأهل منتخب العراق للشباب إلى نهائي كأس آسيا بعد فوزه على منتخب اليابان 2-1 في المباراة التي جرت مساء "
    "14/9/2025 في ملعب الدوحة.",
    "وقال المدرب Graham Arnold في المؤتمر الصحفي: «قدم الفريق مباراة كبيرة، ونحن نستحق الوصول إلى "
    "النهائي»، وأشار إلى أن الحارس علي كاظم (18 عاما) كان نجم اللقاء.",
    "ويلتقي المنتخب في المباراة النهائية يوم الجمعة مع منتخب أوزبكستان.",
]
NEWS_PERSIAN = [
    "شهرداری اصفهان روز 3/9/1404 اعلام کرد که مرمت پل خواجو تا پایان آذر به پایان می رسد و هزینه آن 42 "
    "میلیارد ریال است.",
    "مهندس بهزاد نوروزی گفت: «پایه های پل را با همان آجر و ملات قدیمی بازسازی کرده ایم تا ظاهر آن تغییر "
    "نکند».",
    "به گفته او، کارشناسان دانشگاه Politecnico di Milano در بررسی سازه پل (در سال 1402) همکاری کرده اند.",
]
# Every space drawn; many words hold ر or ز before a final ع, ح, ج, خ or غ,
# where the face's kerning leaves a gap inside the word.
GUARD_FARM = [
    "بدأ المزارعون في الريف زرع القمح في الحقول، وقال مدير المشروع إن كل مزارع سيحصل على البذور مجانا، وإن "
    "الفرع الجديد للمصرف الزراعي في الشارع الرئيسي سيقدم قروضا ميسرة.",
    "وشرح المهندس للحاضرين كيف يوزع الماء على الأرض بالتنقيط، وكيف يخرج الفائض إلى قناة قرب المسرح القديم، "
    "ثم تحدث عن برج المراقبة الذي يرصد الطقس في المنطقة.",
]
GUARD_MARKET = [
    "في الشارع القديم سوق يزرع أصحابه الورد في أصص صغيرة، ويخرج الباعة كل صباح إلى الفرع الغربي من السوق "
    "حيث يتوزع الزوار بين المحلات.",
    "وقال أحد التجار إن الفرح يعود إلى السوق في الربيع، حين يسارع الناس إلى شراء الزرع والبذور، وشرح كيف "
    "يمزج التراب بالسماد قبل أن يضعه في الأصص.",
]
GUARD_SCHOOL = [
    "يخرج تلاميذ المدرسة كل خميس إلى مزارع القرية، فيزرع كل تلميذ شتلة في الحقل الذي يشرف عليه المزارع "
    "المتقاعد أبو سامر، ويشرح لهم كيف يتوزع الماء بين الجذور.",
    "وفي نهاية الفصل ينظم المعلمون حفلا في المسرح الصغير، ويعرض التلاميذ صور الزرع وهو ينمو، ويصعدون إلى "
    "البرج لرؤية الحقول من فوق، فيعم الفرح الجميع.",
]

# --- Where the pen leaves the gap ----------------------------------------------


def base_letter(word):
    """The last letter of WORD, its marks and closing punctuation left out."""
    letters = [c for c in word.rstrip("،.:»)%") if not unicodedata.combining(c)]
    return letters[-1] if letters else ""


def after(letters):
    """The pen leaves the gap after a word that ends in one of LETTERS."""
    return hb5.pen(lambda words, i, n: base_letter(words[i]) in letters)


# On this page a hamza too, and the letters with a hamza on them.
ALL_NON_JOINING = after(set("اأإآدذرزوؤةء"))
AFTER_R_Z_W = after(set("رزوؤ"))
AFTER_ALEF_DAL_TEH = after(set("اأإآدة"))
PERSIAN_SOME = after(set("رزژدذ"))
MIXED = hb5.pen(lambda words, i, n: base_letter(words[i]) in set("رةاء") or i % 3 == 1)


# --- Writer --------------------------------------------------------


def blocks_page(f):
    """The first set's page description: one paragraph block per paragraph."""
    return dict(f, blocks=[("p", p, 0) for p in f["paragraphs"]], align="start", line_height=None)


def make_writer(name, f, work):
    source = OUT / "sources" / f"{name}.fodt"
    source.write_text(hb.fodt(blocks_page(f)))
    hb.run(["soffice", f"-env:UserInstallation=file://{work}/lo-profile", "--headless", "--convert-to",
            "pdf:writer_pdf_Export", "--outdir", str(work), str(source)], work)
    shutil.move(work / f"{name}.pdf", OUT / f"{name}.pdf")


hb4.MAKERS.update(writer=make_writer)


def pen_page(name, font, size, text, rule, gap, lang, what, story=False, between="of ink", **kw):
    """An Inkscape page in FONT where some word spaces are drawn and others
    are left to the pen (RULE), GAP em apart (one, or one per line)."""
    gaps = "–".join(f"{g}" for g in sorted(set(gap))) if isinstance(gap, tuple) else f"{gap}"
    hb4.fixture(name, producer="inkscape", font=font, weight="normal", family=font, size=size, paragraphs=text,
                gap=gap, pen=rule, item=1, lang=lang,
                description=f"{'a vowelled story' if story else 'news'}, some word spaces drawn "
                            f"and others left by the pen ({gaps} em {between}) {what}", **kw)


def guard_pages(kerning, inkscape, writer):
    """An Inkscape and a Writer page, each (name, font, size, paragraphs),
    where every space is drawn and the face's KERNING leaves gaps inside words."""
    guard = "every space drawn; " + kerning
    name, font, size, text = inkscape
    hb4.fixture(name, producer="inkscape", font=font, family=font, weight="normal", size=size, paragraphs=text,
                gap=0.3, pen=hb5.pen(lambda words, i, n: False), item=1, description=guard)
    name, font, size, text = writer
    hb4.fixture(name, producer="writer", font=font, size=size, paragraphs=text, width=14, item=1, description=guard)


def load_fixtures():
    hb4.FIXTURES.clear()
    for name, font, size, text, rule, gap, lang, what in [
        ("news-inkscape-albattar", "AlBattar", 12, NEWS_BRIDGE, ALL_NON_JOINING, 0.18, "ar",
         "after every letter that never joins the next, a hamza too"),
        ("news-inkscape-kacstdigital", "KacstDigital", 14, NEWS_HOSPITAL, AFTER_R_Z_W, 0.2, "ar",
         "after ر, ز and و only"),
        ("story-inkscape-notonaskhuisemibold", "Noto Naskh Arabic UI Semi Bold", 16, STORY_BIRD, AFTER_ALEF_DAL_TEH,
         0.24, "ar", "after ا, د and ة only"),
        ("news-inkscape-kacstart", "KacstArt", 13, NEWS_SOLAR, hb5.EVEN_LINES, (0.2, 0.2, 0.3, 0.3), "ar",
         "on every other line, whole lines without a drawn space"),
        ("news-inkscape-notonaskhmedium", "Noto Naskh Arabic Medium", 15, NEWS_FOOTBALL, MIXED, 0.3, "ar",
         "after ر, ة, ا and ء and after every third word"),
        ("news-inkscape-notosanssemcond", "Noto Sans Arabic SemCond", 12, NEWS_PERSIAN, PERSIAN_SOME, 0.22, "fa",
         "after ر, ز, ژ, د and ذ only"),
    ]:
        pen_page(name, font, size, text, rule, gap, lang, what, story=text is STORY_BIRD)
    kerning = "the face's kerning leaves a gap after ر and ز before a final ع, ح, ج, خ or غ"
    guard_pages(kerning, ("guard-inkscape-notosansuicn", "Noto Sans Arabic UI Cn", 14, GUARD_FARM),
                ("guard-writer-notosansuixcn", "Noto Sans Arabic UI XCn", 16, GUARD_MARKET))
    hb4.fixture("guard-xelatex-notosansuicnlt", producer="xelatex", font="Noto Sans Arabic UI Condensed Light",
                size=13, paragraphs=GUARD_SCHOOL, width=13, item=1,
                description="justified, no space glyph drawn, the words set apart by the pen; " + kerning)
    hb6.add_checks()


if __name__ == "__main__":
    hb4.main(load_fixtures)
