#!/usr/bin/env python3
"""Writes the sixth held-back set in tests/fixtures/arabic-pdf/held-back-6.

Laid out as the fifth set and made by the same means: the fourth set's script
(scripts/make-pdf-held-back-4.py) makes the pages and the fifth's
(scripts/make-pdf-held-back-5.py) decides where the pen leaves a gap; only the
texts, the fonts and the gaps are this set's own. Six Inkscape pages where
some word spaces are drawn and others are left to the pen (after letters that
never join the next on four of them, one Persian, every word space of every
other line on one, and a mix on the last), and two XeLaTeX pages where every
space is drawn and the face's own glyphs leave a gap after ر, ز and و inside
words, which must stay joined. For each the script writes:

  sources/<name>.svg|.tex   what the producer was given
  expected/<name>.txt       the text in logical order, as the page shows it
  <name>.pdf                the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-6.py [NAME...]   (all by default)

Needs (only here): inkscape, texlive-xetex, texlive-lang-arabic, poppler-utils
and the fonts of fonts-arabeyes and fonts-kacst.
"""
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-6"

_spec = importlib.util.spec_from_file_location("held_back_5", ROOT / "scripts/make-pdf-held-back-5.py")
hb5 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb5)
hb4 = hb5.hb4
hb4.OUT = OUT

# --- The texts -------------------------------------------------------------

NEWS_AIRPORT = [
    "أعلنت إدارة مطار البصرة الدولي يوم 11/6/2025 أن عدد المسافرين ارتفع إلى 2.3 مليون مسافر في العام "
    "الماضي، بزيادة 14% عن العام الذي سبقه.",
    "وقال مدير المطار وليد الجزائري إن شركة Turkish Airlines ستفتتح خطا جديدا إلى إسطنبول، وأضاف: «نريد "
    "أن يصبح المطار بوابة الجنوب إلى العالم».",
    "وأشار إلى أن أعمال توسعة المدرج (بطول 3200 متر) ستبدأ في الربيع القادم وتستمر 18 شهرا.",
]
NEWS_WATER = [
    "قررت وزارة الموارد المائية يوم 2/8/2025 زيادة الإطلاقات من سد دوكان بمقدار 120 مترا مكعبا في الثانية "
    "لمدة 10 أيام.",
    "وذكر الوزير زياد الدوري أن مخزون السدود تراجع إلى 38% من طاقتها، وقال: «وزعنا الحصص المائية بعدالة بين "
    "المحافظات، ولن ننسى المزارعين».",
    "ودعا الوزير المواطنين إلى ترشيد الاستهلاك وفق التوصيات الواردة في دليل وزارة الزراعة (الطبعة الثالثة).",
]
STORY_GARDEN = [
    "زَرَعَتْ وَرْدُ شَجَرَةَ لَيْمُونٍ صَغِيرَةً فِي دَارِ جَدَّتِهَا، وَكَانَتْ تَزُورُهَا كُلَّ صَبَاحٍ "
    "وَتَسْقِيهَا بِالْمَاءِ الْبَارِدِ، وَتَنْتَظِرُ أَنْ تَرَى أَوَّلَ زَهْرَةٍ.",
    "وَذَاتَ يَوْمٍ وَجَدَتْ زَهْرَةً بَيْضَاءَ وَرَائِحَتُهَا زَكِيَّةٌ، فَرَكَضَتْ إِلَى جَدَّتِهَا وَقَالَتْ: "
    "انْظُرِي يَا جَدَّتِي، لَقَدْ زَهَرَتْ شَجَرَتُنَا!",
]
NEWS_LIBRARY = [
    "افتتحت جامعة الموصل يوم 25/9/2025 مكتبتها المركزية بعد إعادة بنائها، وتضم المكتبة 60 ألف كتاب و 1200 "
    "مخطوطة نادرة.",
    "وقالت رئيسة قسم المخطوطات ندى الحمداني إن فريقا من منظمة UNESCO ساعد في ترميم 300 مخطوطة، وأضافت: "
    "«كل ورقة هنا تحكي تاريخ المدينة».",
    "وتفتح المكتبة أبوابها من الساعة 8:30 إلى الساعة 19:00 عدا يوم الجمعة.",
]
NEWS_MARKET = [
    "سجلت أسعار الذهب في أسواق بغداد يوم 7/1/2026 ارتفاعا جديدا، إذ بلغ سعر المثقال 520 ألف دينار، أي "
    "بزيادة 3.5% خلال أسبوع واحد.",
    "وقال التاجر عمار الراوي إن الطلب تراجع بنسبة 20-25% بسبب ارتفاع الأسعار، وأضاف: «الناس تنتظر أن تنخفض "
    "الأسعار قبل موسم الأعراس».",
    "ويتوقع خبراء شركة Goldman Sachs أن تستقر الأسعار في الربع الثاني من العام.",
]
# Persian written with the Arabic yeh (ي), as many Persian documents are:
# mry_KacstQurn has no joining forms of the Persian one, and maps گ and پ to
# other letters, so the Persian texts do without them.
NEWS_MUSEUM = [
    "موزه ملي ايران روز 12/7/1404 اعلام کرد که بازديد از تالار تازه آن براي دانش آموزان مجاني است و در "
    "ماه قبل 45 هزار نفر از آن ديدن کردند.",
    "مدير موزه نويد زارعي افزود: «ما مي خواهيم هر کودک ايراني دست کم يک بار اين آثار را از نزديک ببيند».",
    "به نوشته روزنامه ها، کارشناسان موزه Louvre در بازسازي 20 اثر کمک کرده اند.",
]
# Every space drawn; many words hold ر, ز or و inside them (not at their end).
GUARD = [
    "يزور الوزراء المدارس الريفية مرتين في الشهر، ويحرص المرشدون على تدريب المعلمين وتزويدهم بالكتب والورق "
    "والحواسيب.",
    "وأوضح مدير التربية أن ورش الرسم والزراعة والموسيقى تجري في مراكز الشباب، وأن التلاميذ يزرعون أشجار "
    "الزيتون والبرتقال في حدائق المدرسة.",
]
GUARD_PERSIAN = [
    "روزنامه نويسان شهر در نشست امروز درباره آموزش کودکان روستايي و برنامه هاي ورزشي مدرسه ها بحث "
    "کردند و خواستند که کتابخانه هاي روستا فراخ تر شوند و روزها تا دير وقت باز بمانند",
]

# --- Where the pen leaves the gap ----------------------------------------------

# Mixed: after a letter that never joins the next, and after every fourth word.
MIXED = hb5.pen(lambda words, i, n: hb4.last_letter(words[i]) in hb5.NON_JOINING_END or i % 4 == 3)


def load_fixtures():
    hb4.FIXTURES.clear()
    for name, font, size, text, rule, gap, what in [
        ("news-inkscape-graph", "Graph", 12, NEWS_AIRPORT, hb5.AFTER_NON_JOINING, 0.21,
         "after letters that never join the next"),
        ("news-inkscape-hor", "Hor", 14, NEWS_WATER, hb5.AFTER_NON_JOINING, 0.22,
         "after letters that never join the next"),
        ("story-inkscape-japan", "Japan", 16, STORY_GARDEN, hb5.AFTER_NON_JOINING, 0.21,
         "after letters that never join the next"),
        ("news-inkscape-jet", "Jet", 11, NEWS_LIBRARY, hb5.EVEN_LINES, 0.26,
         "on every other line, whole lines without a drawn space"),
        ("news-inkscape-mrykacstqurn", "mry_KacstQurn", 15, NEWS_MUSEUM, hb5.AFTER_NON_JOINING, 0.21,
         "after letters that never join the next"),
        ("news-inkscape-metal", "Metal", 13, NEWS_MARKET, MIXED, 0.24,
         "after letters that never join the next and after every fourth word"),
    ]:
        hb4.fixture(name, producer="inkscape", font=font, weight="normal", family=font, size=size, paragraphs=text,
                    gap=gap, pen=rule, item=1, lang="fa" if text is NEWS_MUSEUM else "ar",
                    description=f"{'a vowelled story' if text is STORY_GARDEN else 'news'}, some word spaces drawn "
                                f"and others left by the pen ({gap} em) {what}")
    hb4.fixture("guard-xelatex-graph", producer="xelatex", font="Graph", size=14, paragraphs=GUARD, width=12,
                item=1, description="every space drawn; the face leaves a gap after ر, ز and و inside words")
    hb4.fixture("guard-xelatex-mrykacstqurn", producer="xelatex", font="mry_KacstQurn", size=15,
                paragraphs=GUARD_PERSIAN, width=12, lang="fa", item=1,
                description="Persian, every space drawn; the face leaves a gap after ر, ز and و inside words")
    add_checks()


def add_checks():
    """Each fixture's words four at a time, and on Inkscape pages every pair
    of words the pen sets apart, which must not read glued."""
    for f in hb4.FIXTURES.values():
        checks = hb4.prose_checks(f["paragraphs"])
        if f["producer"] == "inkscape":
            checks += hb4.glued_checks(hb4.inkscape_gaps(f))
        f["checks"] = list(dict.fromkeys(checks))


if __name__ == "__main__":
    hb4.main(load_fixtures)
