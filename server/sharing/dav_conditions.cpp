#include "server/sharing/dav_conditions.h"

#include "server/http/file_response.h"
#include "server/http/request_conditions.h"
#include "server/sharing/dav_replies.h"
#include "server/storage/resolved_path.h"

namespace {
// A reader over the header's text; every step skips the white space before what it reads.
class IfReader {
public:
    explicit IfReader(const QString& text) : text_(text) {}

    bool atEnd()
    {
        skipSpace();
        return at_ >= text_.size();
    }
    bool take(QChar c)
    {
        skipSpace();
        if (at_ < text_.size() && text_.at(at_) == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool takeWord(QLatin1String word)
    {
        skipSpace();
        if (text_.midRef(at_, word.size()).compare(word, Qt::CaseSensitive) != 0)
            return false;
        at_ += word.size();
        return true;
    }
    // "<" then anything but white space up to ">": a resource tag or a state token.
    bool skipCodedUrl()
    {
        if (!take(QLatin1Char('<')))
            return false;
        const int start = at_;
        while (at_ < text_.size() && text_.at(at_) != QLatin1Char('>') && !text_.at(at_).isSpace())
            ++at_;
        if (at_ == start || at_ >= text_.size() || text_.at(at_) != QLatin1Char('>'))
            return false;
        ++at_;
        return true;
    }
    // "[" entity-tag "]", the tag being an optional "W/" and a quoted string; `tag` gets it as
    // written.
    bool readBracketedTag(QString* tag)
    {
        if (!take(QLatin1Char('[')))
            return false;
        skipSpace();
        const int start = at_;
        takeWord(QLatin1String("W/"));
        if (!take(QLatin1Char('"')))
            return false;
        while (at_ < text_.size() && text_.at(at_) != QLatin1Char('"')) {
            if (text_.at(at_) == QLatin1Char('\\'))
                ++at_;
            ++at_;
        }
        if (at_ >= text_.size())
            return false;
        ++at_;
        *tag = text_.mid(start, at_ - start);
        return take(QLatin1Char(']'));
    }
    bool nextIs(QChar c)
    {
        skipSpace();
        return at_ < text_.size() && text_.at(at_) == c;
    }

private:
    void skipSpace()
    {
        while (at_ < text_.size() && text_.at(at_).isSpace())
            ++at_;
    }
    const QString& text_;
    int at_ = 0;
};

// One "(" Condition+ ")"; `holds` tells whether every condition is true. No state token
// matches (the server holds no locks); an entity tag matches when it is `currentTag`, the
// strong tag of the item the request names (strong comparison).
bool readList(IfReader& reader, const QString& currentTag, bool* holds)
{
    if (!reader.take(QLatin1Char('(')))
        return false;
    *holds = true;
    int conditions = 0;
    while (!reader.take(QLatin1Char(')'))) {
        const bool negated = reader.takeWord(QLatin1String("Not"));
        bool matches = false;
        if (reader.nextIs(QLatin1Char('<'))) {
            if (!reader.skipCodedUrl())
                return false;
        } else {
            QString tag;
            if (!reader.readBracketedTag(&tag))
                return false;
            matches = !currentTag.isEmpty() && tag == currentTag;
        }
        *holds = *holds && matches != negated;
        ++conditions;
    }
    return conditions > 0;
}

HttpResponse refusalFor(DavIfVerdict verdict)
{
    return verdict == DavIfVerdict::Unreadable ? davPlain(400, "Bad If header") : davPlain(412, "Precondition Failed");
}
} // namespace

DavIfVerdict weighDavIf(const QString& value, const QString& currentTag)
{
    IfReader reader(value);
    if (reader.atEnd())
        return DavIfVerdict::Unreadable;
    const bool tagged = reader.nextIs(QLatin1Char('<'));
    bool any = false;
    while (!reader.atEnd()) {
        if (tagged && reader.nextIs(QLatin1Char('<')) && !reader.skipCodedUrl())
            return DavIfVerdict::Unreadable;
        // Each resource tag is followed by at least one list; untagged lists stand alone.
        do {
            bool holds = false;
            if (!readList(reader, currentTag, &holds))
                return DavIfVerdict::Unreadable;
            any = any || holds;
        } while (reader.nextIs(QLatin1Char('(')));
    }
    return any ? DavIfVerdict::Holds : DavIfVerdict::Fails;
}

namespace {
bool ifHolds(const HttpRequest& request, const QString& currentTag, HttpResponse* refusal)
{
    const auto found = request.headers.constFind(QStringLiteral("if"));
    if (found == request.headers.constEnd())
        return true;
    const DavIfVerdict verdict = weighDavIf(*found, currentTag);
    if (verdict == DavIfVerdict::Holds)
        return true;
    *refusal = refusalFor(verdict);
    return false;
}

// What the conditions are weighed against for the item at `localPath` (empty for the DAV root).
ConditionSubject subjectAt(const QString& localPath)
{
    ConditionSubject subject;
    FileFacts facts;
    if (localPath.isEmpty()) {
        subject.exists = true;
    } else if (readFileFacts(localPath, &facts)) {
        subject = facts.regularFile ? conditionSubjectOf(facts) : ConditionSubject{true, facts.modifiedSecs};
    } else {
        subject.exists = entryExists(localPath); // a link to nothing is there, without a date
    }
    return subject;
}
} // namespace

bool davIfHolds(const HttpRequest& request, const QString& currentTag, HttpResponse* refusal)
{
    return ifHolds(request, currentTag, refusal);
}

bool davConditionsHold(const HttpRequest& request, const QString& localPath, HttpResponse* refusal)
{
    const ConditionSubject subject = subjectAt(localPath);
    if (!ifHolds(request, subject.entityTag, refusal))
        return false;
    switch (weighConditions(request, subject)) {
    case ConditionOutcome::Proceed:
        return true;
    case ConditionOutcome::NotModified:
        *refusal = davPlain(304, "");
        return false;
    case ConditionOutcome::PreconditionFailed:
        *refusal = refusalFor(DavIfVerdict::Fails);
        return false;
    }
    return true;
}
