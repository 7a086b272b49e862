#!/usr/bin/env python3
"""Writes the fifth held-back set in tests/fixtures/arabic-pdf/held-back-5.

Laid out as the fourth set, whose script (scripts/make-pdf-held-back-4.py)
makes the pages here: its producers, checks and tables are imported, only the
texts, the fonts and the pen's gaps are this set's own. Most pages are
Inkscape lines of separate text objects where some word spaces are drawn and
others are left to the pen, in a different pattern on each page (after
letters that do not join the next, after letters that do, every third word,
whole lines, every other word), each object set 0.22 to 0.36 em of ink past
the last (0.10 to 0.39 em between the glyphs' advances); and a Gnumeric
results table with signed numbers and a XeLaTeX quotation over several lines.
For each the script writes:

  sources/<name>.svg|.gnumeric|.tex   what the producer was given
  expected/<name>.txt                 the text in logical order, as the page shows it
  <name>.pdf                          the PDF
and manifest.tsv and checks.tsv for all of them.

Usage: scripts/make-pdf-held-back-5.py [NAME...]   (all by default)

Needs (only here): inkscape, gnumeric, texlive-xetex, texlive-lang-arabic,
poppler-utils and the fonts fonts-arabeyes and fonts-kacst.
"""
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "tests/fixtures/arabic-pdf/held-back-5"

_spec = importlib.util.spec_from_file_location("held_back_4", ROOT / "scripts/make-pdf-held-back-4.py")
hb4 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(hb4)
hb4.OUT = OUT

# --- The texts -------------------------------------------------------------

NEWS_BANK = [
    "أعلن البنك المركزي يوم 5/3/2025 أن نسبة التضخم تراجعت إلى 4.2% في الربع الأول، بعد أن بلغت 6.8% في "
    "عام 2024، وأن احتياطي الذهب زاد بمقدار 12 طنا.",
    "وقال المحافظ رامي الدباغ في مؤتمر صحفي حضره ممثلو شركة Deloitte: «نتوقع أن تستقر الأسعار خلال "
    "الأشهر 4-6 القادمة، وأن يعود النمو إلى مستواه السابق».",
    "وأضاف أن الدينار حافظ على قيمته أمام الدولار (عند 1310 دينارا للدولار الواحد) طوال الفترة الماضية.",
]
NEWS_HEAT = [
    "حذرت دائرة الأرصاد الجوية من موجة حر تبدأ يوم الأحد 14/7/2025 وتستمر حتى 18/7، وقد تصل درجات "
    "الحرارة فيها إلى 48 درجة مئوية في المدن الجنوبية.",
    "ونصحت وزارة الصحة المواطنين بشرب الماء بكثرة وتجنب الخروج بين الساعة 11:00 والساعة 16:00، وقالت "
    "الطبيبة سارة الحلو: «الأطفال وكبار السن هم الأكثر عرضة لضربات الشمس».",
    "وأعلنت شركة الكهرباء أن ساعات التجهيز سترتفع إلى 20 ساعة يوميا بعد ربط المحطة الجديدة (من إنتاج "
    "General Electric) بالشبكة.",
]
STORY_MARKET = [
    "ذَهَبَ الْوَلَدُ إِلَى السُّوقِ مَعَ أَبِيهِ فِي صَبَاحِ يَوْمِ الْجُمُعَةِ، فَاشْتَرَيَا خُبْزًا وَزَيْتُونًا "
    "وَتَمْرًا، ثُمَّ جَلَسَا عِنْدَ بَائِعِ الْوَرْدِ يَسْتَرِيحَانِ قَلِيلًا.",
    "فَقَالَ الْأَبُ: اخْتَرْ وَرْدَةً لِأُمِّكَ. فَاخْتَارَ الْوَلَدُ وَرْدَةً حَمْرَاءَ كَبِيرَةً، وَعَادَا إِلَى "
    "الدَّارِ فَرِحَيْنِ قَبْلَ الظُّهْرِ.",
]
NEWS_BRIDGE = [
    "شهرداری تبریز روز 20/5/1404 اعلام کرد که ساخت پل تازه روی رودخانه تا پایان سال به پایان می رسد و "
    "هزینه آن 350 میلیارد تومان است.",
    "مهندس علی رضایی گفت: «کار ساخت پایه ها از ماه گذشته آغاز شده و هر روز 120 کارگر در آنجا کار می "
    "کنند».",
    "او افزود که پل دو مسیر برای خودروها و یک مسیر برای دوچرخه خواهد داشت.",
]
NEWS_FAIR = [
    "افتتح معرض الكتاب الدولي أبوابه صباح 3/10/2025 بمشاركة 450 دار نشر من 28 دولة، ويستمر المعرض حتى "
    "13/10 من الساعة 10:00 إلى الساعة 21:00 كل يوم.",
    "وقالت مديرة المعرض هدى الزين إن ضيف الشرف هذا العام هو الكاتب Paulo Coelho، وأضافت: «نريد أن يعود "
    "الناس إلى الكتاب الورقي وأن تمتلئ القاعات بالقراء».",
]
NEWS_PORT = [
    "رست في ميناء أم قصر يوم 9/4/2025 سفينة الحاويات Maersk Seville محملة بنحو 1200 حاوية، وهي أكبر سفينة "
    "تدخل الميناء منذ عام 2019.",
    "وقال مدير الميناء زيد الربيعي إن أعمال التفريغ ستستمر 3-4 أيام، وأضاف: «زاد عدد السفن الواردة هذا العام "
    "بنسبة 18% عن العام الماضي، ونحن مستعدون لاستقبال المزيد».",
]

# Results with signed numbers: a plus, a minus sign (U+2212) and a hyphen-minus.
RESULTS = [
    ["الفريق", "النقاط", "الفارق", "التغير"],
    ["الرافدين", "21", "+3.5", "−0.7"],
    ["الكرخ", "18", "-0.7", "+2.1"],
    ["الميناء", "15", "−1.6", "+0.4"],
]

QUOTE = ("قالت مديرة المكتبة العامة في افتتاح قاعة القراءة الجديدة: «أردنا أن يجد كل طالب في هذه المدينة "
         "مكانا هادئا يقرأ فيه ويكتب ويلتقي فيه بأصدقائه، وقد جمعنا خلال عامين أكثر من عشرة آلاف كتاب تبرع "
         "بها أهل المدينة، وسنفتح القاعة كل يوم من الصباح حتى ساعة متأخرة من الليل». ثم دعت الحاضرين إلى "
         "زيارة المعرض.")

# --- Where the pen leaves the gap ----------------------------------------------

# Letters that do not join the next at a word's end, Persian's too. A word
# that ends in a hamza (ء) is never left to the pen: the advance of that glyph
# runs well past its ink in these faces, so a gap set from the ink would leave
# almost nothing between the glyphs' positions.
NON_JOINING_END = hb4.NON_JOINING_END | set("ژ")


def arabic_word(word):
    """A word that begins with a letter of the Arabic script (no number,
    Latin name or bracket: a text object that begins with one is laid out
    apart from the Arabic before it)."""
    return "\u0621" <= word[:1] <= "\u06ff"


def pen(rule):
    """RULE(words, i, line) decides the gaps between two Arabic words."""
    return lambda words, i, n: arabic_word(words[i + 1]) and rule(words, i, n)


AFTER_NON_JOINING = pen(lambda words, i, n: hb4.last_letter(words[i]) in NON_JOINING_END)
AFTER_JOINING = pen(lambda words, i, n: hb4.last_letter(words[i]) not in NON_JOINING_END | {"ء"}
                    and arabic_word(hb4.last_letter(words[i])))
EVERY_THIRD = pen(lambda words, i, n: i % 3 == 2)
EVEN_LINES = pen(lambda words, i, n: n % 2 == 0)
EVERY_OTHER = pen(lambda words, i, n: i % 2 == 0)


def load_fixtures():
    hb4.FIXTURES.clear()
    for name, font, size, text, rule, gap, lang, what in [
        ("news-inkscape-nice", "Nice", 12, NEWS_BANK, AFTER_NON_JOINING, 0.24, "ar",
         "after letters that do not join the next"),
        ("news-inkscape-rasheeq", "Rasheeq", 14, NEWS_HEAT, AFTER_JOINING, 0.25, "ar",
         "after letters that join the next"),
        ("story-inkscape-kacsttitlel", "KacstTitleL", 16, STORY_MARKET, EVERY_THIRD, 0.32, "ar",
         "after every third word"),
        ("news-inkscape-kacstdecorative", "KacstDecorative", 13, NEWS_BRIDGE, EVEN_LINES, (0.36, 0.36, 0.24), "fa",
         "on every other line, whole lines without a drawn space"),
        ("news-inkscape-kacstfarsi", "KacstFarsi", 10, NEWS_PORT, AFTER_NON_JOINING, 0.22, "ar",
         "after letters that do not join the next"),
        ("news-inkscape-kacstposter", "KacstPoster", 14, NEWS_FAIR, EVERY_OTHER, 0.3, "ar",
         "after every other word"),
    ]:
        gaps = "–".join(f"{g}" for g in sorted(set(gap))) if isinstance(gap, tuple) else f"{gap}"
        hb4.fixture(name, producer="inkscape", font=font, weight="normal", family=font, size=size, paragraphs=text,
                    gap=gap, pen=rule, item=1, lang=lang,
                    description=f"{'a vowelled story' if text is STORY_MARKET else 'news'}, some word spaces drawn "
                                f"and others left by the pen ({gaps} em) {what}")
    hb4.fixture("results-gnumeric-rasheeq", producer="gnumeric", font="Rasheeq", size=13, table=RESULTS,
                head=[hb4.SHEET_NAME], foot=["Page 1"], item=3,
                description="a right-to-left sheet of results: +3.5, −0.7 (U+2212) and -0.7 as text cells")
    hb4.fixture("quote-xelatex-nice", producer="xelatex", font="Nice", size=14, paragraphs=[QUOTE], width=9,
                item=5, description="a quotation in guillemets over four to six lines, polyglossia")

    for f in hb4.FIXTURES.values():
        checks = []
        if "paragraphs" in f:
            checks += hb4.prose_checks(f["paragraphs"])
        if f["producer"] == "inkscape":
            checks += hb4.glued_checks(hb4.inkscape_gaps(f))
        if "table" in f:
            checks += hb4.table_checks(f["table"]) + hb4.sign_checks(f["table"])
        if f["item"] == 5:
            checks += hb4.quote_checks(QUOTE)
        f["checks"] = list(dict.fromkeys(checks))


if __name__ == "__main__":
    hb4.main(load_fixtures)
