#include "gui/user_facing_log_wording.h"

#include <QStringView>
#include <QVarLengthArray>

#include <array>

namespace kestrivan::gui {
namespace {

struct VocabularyEntry {
    QStringView word;
    QLatin1StringView prose;
    QLatin1StringView identifier; // used next to "_", "-", "=", "[" or "]"
};

// Tried in this order; the first entry that matches at a word start wins.
const std::array<VocabularyEntry, 26> kVocabulary = {{
    {u"acmmp", QLatin1StringView("Depth Estimation"), QLatin1StringView("depth_estimation")},
    {u"pup", QLatin1StringView("Splat Simplification"), QLatin1StringView("splat_simplification")},
    {u"turbo-gs", QLatin1StringView("Training Optimization"), QLatin1StringView("training_optimization")},
    {u"turbo_gs", QLatin1StringView("Training Optimization"), QLatin1StringView("training_optimization")},
    {u"turbo gs", QLatin1StringView("Training Optimization"), QLatin1StringView("training_optimization")},
    {u"turbogs", QLatin1StringView("Training Optimization"), QLatin1StringView("training_optimization")},
    {u"brush", QLatin1StringView("Splat Processing"), QLatin1StringView("splat_processing")},
    {u"agisoft", QLatin1StringView("Camera Model"), QLatin1StringView("camera_model")},
    {u"metashape", QLatin1StringView("Camera Model"), QLatin1StringView("camera_model")},
    {u"ggml", QLatin1StringView("Inference Runtime"), QLatin1StringView("inference_runtime")},
    {u"gguf", QLatin1StringView("Model File"), QLatin1StringView("model_file")},
    {u"cublas", QLatin1StringView("GPU Compute"), QLatin1StringView("gpu_compute")},
    {u"sift", QLatin1StringView("Image Features"), QLatin1StringView("image_features")},
    {u"rootsift", QLatin1StringView("Image Features"), QLatin1StringView("image_features")},
    {u"root_sift", QLatin1StringView("Image Features"), QLatin1StringView("image_features")},
    {u"root-sift", QLatin1StringView("Image Features"), QLatin1StringView("image_features")},
    {u"root sift", QLatin1StringView("Image Features"), QLatin1StringView("image_features")},
    {u"hamming", QLatin1StringView("Descriptor Distance"), QLatin1StringView("descriptor_distance")},
    {u"ceres", QLatin1StringView("Optimization Solver"), QLatin1StringView("optimization_solver")},
    {u"ceresbackend", QLatin1StringView("Optimization Solver"), QLatin1StringView("optimization_solver")},
    {u"eigen", QLatin1StringView("Numerical Backend"), QLatin1StringView("numerical_backend")},
    {u"lapack", QLatin1StringView("Numerical Backend"), QLatin1StringView("numerical_backend")},
    {u"opengv", QLatin1StringView("Geometry Backend"), QLatin1StringView("geometry_backend")},
    {u"nister", QLatin1StringView("Relative Pose Estimation"), QLatin1StringView("relative_pose_estimation")},
    {u"nist\u00e9r", QLatin1StringView("Relative Pose Estimation"), QLatin1StringView("relative_pose_estimation")},
    {u"opencv", QLatin1StringView("Image Processing Backend"), QLatin1StringView("image_processing_backend")},
}};

// Words that keep a whole line as written: it talks about exchanging data
// with other tools, whose names must stay recognisable.
constexpr std::array<QStringView, 11> kLineProtectingWords = {
    u"import", u"importing", u"imported", u"imports", u"export", u"exporting",
    u"exported", u"exports", u"exchange", u"colmap", u"bundler",
};

constexpr QStringView kPercentEncodedKeySuffix = u"_percent_encoded";
constexpr std::array<QStringView, 8> kDescriptiveKeyPrefixes = {
    u"stage_", u"kernel_", u"backend_", u"solver_", u"algorithm_", u"method_", u"model_", u"policy_",
};
constexpr std::array<QStringView, 2> kDescriptiveKeySuffixes = {u"_name", u"_id"};
constexpr std::array<QStringView, 11> kProtectingKeySuffixes = {
    u"path", u"file", u"directory", u"root", u"url", u"uri", u"id", u"name", u"sha256", u"md5", u"hash",
};
constexpr std::array<QStringView, 2> kProtectingSubstrings = {u"FULL_OPENCV", u"OPENCV_FISHEYE"};
constexpr std::array<QStringView, 22> kProtectingExtensions = {
    u"cpp", u"hpp", u"h",  u"c",       u"cu",  u"spv", u"dll", u"so",  u"dylib", u"gguf", u"ml",
    u"onnx", u"json", u"xml", u"ply", u"qdcloud", u"kvx", u"log", u"txt", u"jpg",   u"jpeg", u"png",
};

inline char16_t asciiLower(char16_t u)
{
    return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + (u'a' - u'A')) : u;
}

inline bool isLetterOrDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x80) {
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
    }
    return c.isLetterOrNumber();
}

// ASCII characters that can begin a vocabulary entry, in either case.
bool mayStartVocabularyEntry(QChar c)
{
    const char16_t u = asciiLower(c.unicode());
    if (u >= 0x80) {
        return true; // left to the full comparison
    }
    switch (u) {
    case u'a': case u'b': case u'c': case u'e': case u'g': case u'h': case u'l':
    case u'm': case u'n': case u'o': case u'p': case u'r': case u's': case u't':
        return true;
    default:
        return false;
    }
}

bool isIdentifierCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'_' || u == u'-' || u == u'=' || u == u'[' || u == u']';
}

[[gnu::noinline]] bool sameIgnoringCaseUnicode(QChar a, QChar b)
{
    return a == b || a.toCaseFolded() == b.toCaseFolded();
}

inline bool sameIgnoringCase(QChar a, QChar b)
{
    const char16_t ua = a.unicode();
    const char16_t ub = b.unicode();
    if (ua < 0x80 && ub < 0x80) {
        // Every line passes here several times per character: keep ASCII,
        // by far the common case, off the Unicode tables.
        return asciiLower(ua) == asciiLower(ub);
    }
    return sameIgnoringCaseUnicode(a, b);
}

inline bool equalsIgnoringCase(QStringView text, QStringView word)
{
    if (text.size() != word.size()) {
        return false;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!sameIgnoringCase(text[i], word[i])) {
            return false;
        }
    }
    return true;
}

inline bool startsWithIgnoringCase(QStringView text, QStringView prefix)
{
    return text.size() >= prefix.size() && equalsIgnoringCase(text.first(prefix.size()), prefix);
}

inline bool endsWithIgnoringCase(QStringView text, QStringView suffix)
{
    return text.size() >= suffix.size() && equalsIgnoringCase(text.last(suffix.size()), suffix);
}

bool containsIgnoringCase(QStringView text, QStringView needle)
{
    for (qsizetype at = 0; at + needle.size() <= text.size(); ++at) {
        if (sameIgnoringCase(text[at], needle[0]) && equalsIgnoringCase(text.sliced(at, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
bool startsWithAny(QStringView text, const std::array<QStringView, N>& prefixes)
{
    for (const QStringView prefix : prefixes) {
        if (startsWithIgnoringCase(text, prefix)) {
            return true;
        }
    }
    return false;
}

template <std::size_t N>
bool endsWithAny(QStringView text, const std::array<QStringView, N>& suffixes)
{
    for (const QStringView suffix : suffixes) {
        if (endsWithIgnoringCase(text, suffix)) {
            return true;
        }
    }
    return false;
}

bool hasProtectingExtensionAfterDot(QStringView token, qsizetype dot)
{
    const QStringView after = token.sliced(dot + 1);
    for (const QStringView extension : kProtectingExtensions) {
        if (startsWithIgnoringCase(after, extension) &&
            (after.size() == extension.size() || !isLetterOrDigit(after[extension.size()]))) {
            return true;
        }
    }
    return false;
}

bool isProtectedToken(QStringView token, qsizetype equalsAt, bool hasSeparator, bool hasDot, bool hasUnderscore)
{
    if (equalsAt >= 0) {
        const QStringView key = token.first(equalsAt);
        if (endsWithIgnoringCase(key, kPercentEncodedKeySuffix)) {
            return true;
        }
        // Keys such as model_name or stage_id describe a method, not a
        // resource, so their values are ordinary prose.
        const bool descriptiveKey =
            startsWithAny(key, kDescriptiveKeyPrefixes) && endsWithAny(key, kDescriptiveKeySuffixes);
        if (!descriptiveKey && endsWithAny(key, kProtectingKeySuffixes)) {
            return true;
        }
    }
    if (hasSeparator) {
        return true;
    }
    // Both camera model names contain "_".
    for (const QStringView substring : kProtectingSubstrings) {
        if (hasUnderscore && containsIgnoringCase(token, substring)) {
            return true;
        }
    }
    if (hasDot) {
        for (qsizetype dot = token.indexOf(u'.'); dot >= 0; dot = token.indexOf(u'.', dot + 1)) {
            if (hasProtectingExtensionAfterDot(token, dot)) {
                return true;
            }
        }
    }
    return false;
}

bool isQuote(QChar c)
{
    return c == u'\'' || c == u'"';
}

// Entry of the vocabulary that matches at `at` as a whole word, or null.
const VocabularyEntry* vocabularyMatchAt(QStringView line, qsizetype at)
{
    const QStringView rest = line.sliced(at);
    const QChar first = rest[0];
    if (!mayStartVocabularyEntry(first)) {
        return nullptr;
    }
    for (const VocabularyEntry& entry : kVocabulary) {
        const qsizetype n = entry.word.size();
        if (rest.size() >= n && sameIgnoringCase(first, entry.word[0]) && equalsIgnoringCase(rest.first(n), entry.word) &&
            (rest.size() == n || !isLetterOrDigit(rest[n]))) {
            return &entry;
        }
    }
    return nullptr;
}

// Protected spans found while deciding whether a line is kept, so that the
// rebuild does not test the same token starts again. The rebuild visits a
// subset of the keep pass's token starts, in increasing order.
struct ProtectedSpan {
    qsizetype start;
    qsizetype end;
};
using ProtectedSpans = QVarLengthArray<ProtectedSpan, 32>;

bool keepsWholeLine(QStringView line, ProtectedSpans& spans)
{
    const qsizetype length = line.size();
    qsizetype i = 0;
    while (i < length) {
        if (i == 0 || line[i - 1].isSpace()) {
            const qsizetype end = protectedLogTokenEnd(line.data(), length, i);
            if (end > i) {
                spans.append({i, end});
                i = end;
                continue;
            }
        }
        if (!isLetterOrDigit(line[i])) {
            ++i;
            continue;
        }
        qsizetype wordEnd = i + 1;
        while (wordEnd < length && isLetterOrDigit(line[wordEnd])) {
            ++wordEnd;
        }
        const QStringView word = line.sliced(i, wordEnd - i);
        if (word.size() >= 6 && word.size() <= 9) {
            for (const QStringView protecting : kLineProtectingWords) {
                if (equalsIgnoringCase(word, protecting)) {
                    return true;
                }
            }
            if (equalsIgnoringCase(word, u"agisoft") || equalsIgnoringCase(word, u"metashape")) {
                const QStringView rest = line.sliced(wordEnd).trimmed();
                if (startsWithIgnoringCase(rest, u"XML") && (rest.size() == 3 || !isLetterOrDigit(rest[3]))) {
                    return true;
                }
            }
        }
        i = wordEnd;
    }
    return false;
}

void appendReworded(QString& out, QStringView line, const ProtectedSpans& spans)
{
    const qsizetype length = line.size();
    qsizetype nextSpan = 0;
    qsizetype copyFrom = 0; // characters before l not yet appended are copied unchanged
    qsizetype l = 0;
    while (l < length) {
        if (l == 0 || line[l - 1].isSpace()) {
            while (nextSpan < spans.size() && spans[nextSpan].start < l) {
                ++nextSpan;
            }
            if (nextSpan < spans.size() && spans[nextSpan].start == l) {
                l = spans[nextSpan].end;
                continue;
            }
        }
        if (l > 0 && isLetterOrDigit(line[l - 1])) {
            ++l;
            continue;
        }
        if (const VocabularyEntry* entry = vocabularyMatchAt(line, l)) {
            const qsizetype after = l + entry->word.size();
            const bool nextToIdentifier = (l > 0 && isIdentifierCharacter(line[l - 1])) ||
                                          (after < length && isIdentifierCharacter(line[after]));
            out.append(line.sliced(copyFrom, l - copyFrom));
            out.append(nextToIdentifier ? entry->identifier : entry->prose);
            l = after;
            copyFrom = after;
            continue;
        }
        ++l;
    }
    out.append(line.sliced(copyFrom));
}

} // namespace

qsizetype protectedLogTokenEnd(const QChar* line, qsizetype length, qsizetype start)
{
    if (line == nullptr || start < 0 || start >= length) {
        return start;
    }
    const QStringView text(line, length);
    qsizetype tokenEnd = start;
    qsizetype equalsAt = -1; // relative to the token
    bool hasSeparator = false;
    bool hasDot = false;
    bool hasUnderscore = false;
    for (; tokenEnd < length; ++tokenEnd) {
        const QChar c = text[tokenEnd];
        if (c.isSpace()) {
            break;
        }
        if (c == u'=' && equalsAt < 0) {
            equalsAt = tokenEnd - start;
        } else if (c == u'/' || c == u'\\') {
            hasSeparator = true;
        } else if (c == u'.') {
            hasDot = true;
        } else if (c == u'_') {
            hasUnderscore = true;
        }
    }
    if (tokenEnd == start) {
        return start;
    }
    const QStringView token = text.sliced(start, tokenEnd - start);
    if (!isProtectedToken(token, equalsAt, hasSeparator, hasDot, hasUnderscore)) {
        return start;
    }

    // A quoted value may hold blanks: the span runs to the closing quote.
    const qsizetype quoteAt = equalsAt >= 0 ? start + equalsAt + 1 : start;
    if (quoteAt < tokenEnd && isQuote(text[quoteAt])) {
        const qsizetype closing = text.indexOf(text[quoteAt], quoteAt + 1);
        if (closing >= 0) {
            return closing + 1;
        }
    }
    return tokenEnd;
}

QString userFacingLogWording(const QString& text)
{
    QString result;
    result.reserve(text.size() + text.size() / 4);
    const QStringView all(text);
    qsizetype lineStart = 0;
    while (lineStart <= all.size()) {
        qsizetype lineEnd = all.indexOf(u'\n', lineStart);
        const bool hasLineFeed = lineEnd >= 0;
        if (!hasLineFeed) {
            lineEnd = all.size();
        }
        const QStringView line = all.sliced(lineStart, lineEnd - lineStart);
        ProtectedSpans spans;
        if (keepsWholeLine(line, spans)) {
            result.append(line);
        } else {
            appendReworded(result, line, spans);
        }
        if (!hasLineFeed) {
            break;
        }
        result.append(u'\n');
        lineStart = lineEnd + 1;
    }
    return result;
}

} // namespace kestrivan::gui
