#include "project/project_store/working_session_documents.h"

#include "project/project_format/xml_text.h"

namespace kestrivan::store {
namespace {

class DocumentWriter {
public:
    explicit DocumentWriter(std::string_view element)
    {
        text_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
        text_ += element;
        text_ += '\n';
    }

    DocumentWriter& attribute(std::string_view name, std::string_view value)
    {
        closePrevious();
        text_ += "    ";
        text_ += name;
        text_ += "=\"";
        text_ += format::escapeXmlAttribute(value);
        text_ += '"';
        open_ = true;
        return *this;
    }

    std::string finish()
    {
        text_ += " />\n";
        return std::move(text_);
    }

private:
    void closePrevious()
    {
        if (open_) {
            text_ += '\n';
        }
    }

    std::string text_;
    bool open_ = false;
};

// From the "<" before the element name up to the first "/>" after it.
std::optional<std::string_view> locateElement(std::string_view text, std::string_view name)
{
    const auto namePos = text.find(name);
    if (namePos == std::string_view::npos) {
        return std::nullopt;
    }
    const auto open = text.rfind('<', namePos);
    const auto close = text.find("/>", namePos);
    if (open == std::string_view::npos || close == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(open, close + 2 - open);
}

bool hasVersionOne(std::string_view element)
{
    const auto version = format::readXmlUnsignedAttribute(element, "formatVersion");
    return version && *version == 1;
}

} // namespace

std::string writeWorkingSessionXml(const WorkingSessionMetadata& m)
{
    return DocumentWriter("WorkingSession")
        .attribute("fileType", m.fileType)
        .attribute("formatVersion", std::to_string(m.formatVersion))
        .attribute("projectUuid", m.projectUuid)
        .attribute("sessionId", m.sessionId)
        .attribute("state", m.state)
        .attribute("createdUtc", m.createdUtc)
        .attribute("lastUpdatedUtc", m.lastUpdatedUtc)
        .attribute("kvxPath", m.kvxPath)
        .attribute("filesPath", m.filesPath)
        .attribute("baseSavedGeneration", std::to_string(m.baseSavedGeneration))
        .attribute("latestWorkingGeneration", std::to_string(m.latestWorkingGeneration))
        .finish();
}

std::string writeWorkingRecoveryStateXml(const WorkingRecoveryState& s)
{
    return DocumentWriter("RecoveryState")
        .attribute("fileType", s.fileType)
        .attribute("formatVersion", std::to_string(s.formatVersion))
        .attribute("projectUuid", s.projectUuid)
        .attribute("sessionId", s.sessionId)
        .attribute("state", s.state)
        .attribute("baseSavedGeneration", std::to_string(s.baseSavedGeneration))
        .attribute("latestWorkingRoot", s.latestWorkingRoot)
        .attribute("latestWorkingUtc", s.latestWorkingUtc)
        .finish();
}

std::optional<WorkingSessionMetadata> readWorkingSessionXml(std::string_view text)
{
    if (!format::xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const auto element = locateElement(text, "WorkingSession");
    if (!element) {
        return std::nullopt;
    }
    const auto fileType = format::findXmlAttribute(*element, "fileType");
    if (!fileType || *fileType != "quendril.working.session" || !hasVersionOne(*element)) {
        return std::nullopt;
    }
    auto uuid = format::findXmlAttribute(*element, "projectUuid");
    auto sessionId = format::findXmlAttribute(*element, "sessionId");
    auto state = format::findXmlAttribute(*element, "state");
    if (!uuid || !sessionId || !state) {
        return std::nullopt;
    }
    WorkingSessionMetadata m;
    m.fileType = *fileType;
    m.projectUuid = std::move(*uuid);
    m.sessionId = std::move(*sessionId);
    m.state = std::move(*state);
    m.createdUtc = format::findXmlAttribute(*element, "createdUtc").value_or("");
    m.lastUpdatedUtc = format::findXmlAttribute(*element, "lastUpdatedUtc").value_or("");
    m.kvxPath = format::findXmlAttribute(*element, "kvxPath").value_or("");
    m.filesPath = format::findXmlAttribute(*element, "filesPath").value_or("");
    m.baseSavedGeneration = format::readXmlUnsignedAttribute(*element, "baseSavedGeneration").value_or(0);
    m.latestWorkingGeneration = format::readXmlUnsignedAttribute(*element, "latestWorkingGeneration").value_or(0);
    return m;
}

std::optional<WorkingRecoveryState> readWorkingRecoveryStateXml(std::string_view text)
{
    if (!format::xmlTagsWellFormed(text)) {
        return std::nullopt;
    }
    const auto element = locateElement(text, "RecoveryState");
    if (!element) {
        return std::nullopt;
    }
    const auto fileType = format::findXmlAttribute(*element, "fileType");
    if (!fileType || *fileType != "quendril.recovery.state" || !hasVersionOne(*element)) {
        return std::nullopt;
    }
    auto uuid = format::findXmlAttribute(*element, "projectUuid");
    auto sessionId = format::findXmlAttribute(*element, "sessionId");
    auto state = format::findXmlAttribute(*element, "state");
    auto latestRoot = format::findXmlAttribute(*element, "latestWorkingRoot");
    if (!uuid || !sessionId || !state || !latestRoot) {
        return std::nullopt;
    }
    WorkingRecoveryState s;
    s.fileType = *fileType;
    s.projectUuid = std::move(*uuid);
    s.sessionId = std::move(*sessionId);
    s.state = std::move(*state);
    s.latestWorkingRoot = std::move(*latestRoot);
    s.baseSavedGeneration = format::readXmlUnsignedAttribute(*element, "baseSavedGeneration").value_or(0);
    s.latestWorkingUtc = format::findXmlAttribute(*element, "latestWorkingUtc").value_or("");
    return s;
}

} // namespace kestrivan::store
