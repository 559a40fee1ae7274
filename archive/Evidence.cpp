/*
 * Packs one recorded call into a ZIP that can be checked on its own, and does that check.
 * gatherEvidence reads the call's record and the ledgers whose keys are published, and cuts from
 * each ledger the run of lines around the call. writeEvidence takes that result, copies and hashes
 * the parts, and gives the ZIP its final name once it is complete. verifyExport needs nothing but
 * the ZIP: it compares the files with the manifest, then the ledger lines with key and chain, then
 * the ledger's last names and digests with the files. Writer and checker share the manifest's
 * field names, so they change together.
 */
#include "archive/Evidence.h"

#include "archive/CallRecord.h"

#include <nlohmann/json.hpp>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace telq::archive {

namespace {

using Json = nlohmann::ordered_json;

// 1 MiB: the step in which the audio is copied out of the folder and in which ZIP entries are read
// back, so a long recording is not held in memory whole.
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::size_t kKeyFileMax = 4096;
// 4 MiB, the cap readEntry gets for the manifest, which is read before anything in the ZIP has
// been compared with it.
constexpr std::size_t kManifestMax = 4 << 20;

std::string errnoText(int err) {
    return std::strerror(err);
}

// A name that is one plain file inside the ZIP, whatever unpacks it: no folder (neither "/" nor
// "\\"), so no way up either (".." is refused, "a..b" leads nowhere), no hidden file, nothing a
// Windows machine cannot hold.
bool plainEntryName(std::string_view name) {
    // Writer and checker use the same test: writeEvidence refuses a name that checkExport would
    // report and not read. It also guards the ledger's PC part, which becomes a folder name in
    // gatherEvidence.
    return fitsAFileName(name, true) && name.front() != '.';
}

// The ledger's own names of a call in a line: `saved` and `deleted` name one, `renamed` and
// `converted` the one before and the one after.
std::vector<std::string> callNamesIn(const LedgerLine& line) {
    std::vector<std::string> out;
    // Takes a field only when it is a non-empty string, so a line with a missing or odd field
    // yields fewer names instead of an exception. namesOfCall relies on that count: a rename with
    // one usable name links nothing.
    auto take = [&](const char* field) {
        auto it = line.fields.find(field);
        if (it != line.fields.end() && it->is_string() &&
            !it->get_ref<const std::string&>().empty())
            out.push_back(it->get<std::string>());
    };
    if (line.event == ledger_event::kSaved || line.event == ledger_event::kDeleted) {
        take("call");
    } else if (line.event == ledger_event::kRenamed || line.event == ledger_event::kConverted) {
        // The earlier name goes first and the later one second; events other than these four give
        // an empty list and so concern no call.
        take("from");
        take("to");
    }
    return out;
}

// Gives nothing for a missing field, a negative number, a fraction or a text, so a caller can tell
// "not there" from 0.
std::optional<std::uint64_t> numberField(const LedgerLine& line, const char* field) {
    auto it = line.fields.find(field);
    if (it == line.fields.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// A missing field and one that is no string both come back as an empty text, which the comparisons
// in checkExport then treat like any other value that does not match.
std::string textField(const LedgerLine& line, const char* field) {
    auto it = line.fields.find(field);
    return it != line.fields.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The day before "YYYY-MM-DD…" as "YYYY-MM-DD"; empty when it is no date.
std::string dayBefore(std::string_view iso) {
    // The date is read from the first ten characters; what follows, such as a time and zone, plays
    // no part.
    int y, m, d;
    if (iso.size() < 10 ||
        std::sscanf(std::string(iso.substr(0, 10)).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
        return {};
    // Day 0 of a month is allowed here, since timegm carries it into the month before:
    // "2024-03-01T09:00" gives day 1 - 1 = 0 of March and comes back as "2024-02-29". Both
    // conversions work in UTC, so the machine's zone cannot move the date.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d - 1;
    tm.tm_hour = 12;
    const std::time_t t = ::timegm(&tm);
    std::tm back{};
    ::gmtime_r(&t, &back);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &back);
    return buf;
}

// A ledger's folder seen from a day on: a call's events come on its start day or later (the day
// before too, for a start near midnight in another zone), so older day files are not read.
class DaysFrom : public Folder {
public:
    // Holds a reference to the inner folder, not the folder itself, so that one has to outlive
    // this view. An empty firstDay switches the filter off.
    DaysFrom(Folder& inner, std::string firstDay) : inner_(inner), first_(std::move(firstDay)) {}
    std::string key() const override { return inner_.key(); }
    bool list(std::vector<FolderEntry>& out, std::string& error) override {
        if (!inner_.list(out, error))
            return false;
        keepRecent(out);
        return true;
    }
    ReadOutcome listOrMissing(std::vector<FolderEntry>& out, std::string& error) override {
        const ReadOutcome r = inner_.listOrMissing(out, error);
        // The filter runs whatever the outcome was; a caller still has to look at r before it
        // trusts the list.
        keepRecent(out);
        return r;
    }
    bool read(const std::string& name, std::size_t maxBytes, std::string& out) override {
        return inner_.read(name, maxBytes, out);
    }
    ReadOutcome readOrMissing(const std::string& name, std::size_t maxBytes, std::string& out,
                              std::string& error) override {
        return inner_.readOrMissing(name, maxBytes, out, error);
    }
    bool readAt(const std::string& name, std::uint64_t offset, std::size_t length, std::string& out,
                std::uint64_t& size, std::string& error) override {
        return inner_.readAt(name, offset, length, out, size, error);
    }
    bool remove(const std::string& name, std::string& error) override {
        // The calls that would change the folder are refused with an error, so reading a ledger
        // for an export cannot alter it, whatever the reader tries.
        error = "read only: " + name;
        return false;
    }
    bool rename(const std::string& from, const std::string&, std::string& error) override {
        error = "read only: " + from;
        return false;
    }
    bool replace(const std::string& name, const std::string&, std::string& error) override {
        error = "read only: " + name;
        return false;
    }
    std::string localPath(const std::string& name) const override { return inner_.localPath(name); }

private:
    void keepRecent(std::vector<FolderEntry>& out) const {
        // No first day means the call's start was not a date: all files are kept then, as reading
        // too much costs time while reading too little could lose the call's lines.
        if (first_.empty())
            return;
        // Compares the first ten characters as text, which for "YYYY-MM-DD" is also the order of
        // the days. With a first day of 2024-02-29, "2024-02-28…" goes and "2024-02-29…" stays; a
        // name that begins with a letter sorts after the digits and stays too.
        std::erase_if(out, [&](const FolderEntry& e) { return e.name.substr(0, 10) < first_; });
    }
    Folder& inner_;
    std::string first_;
};

// The lines of one ledger that concern a call, found among all of its lines.
struct LedgerText {
    // The name of the key file without ".pub"; it also names the ledger's subfolder.
    std::string pc;
    // The key file's whole text as it was read, exported unchanged so that it can be compared with
    // the office's own file.
    std::string keyFile;
    std::vector<LedgerLine> lines; // every line read, in order
};

// Every name a call had: its present one and, through `renamed` and `converted` of any ledger,
// those before and after it.
std::set<std::string> namesOfCall(const std::string& call, const std::vector<LedgerText>& ledgers) {
    // Repeats until a pass adds nothing, because a link may be met before the name that makes it
    // matter. Take the call c.opus with the lines "a.wav to b.wav" and "b.wav to c.opus": the
    // first pass adds b.wav from the second line, the second pass adds a.wav from the first line,
    // and the third finds nothing new and ends.
    std::set<std::string> names{call};
    for (bool grew = true; grew;) {
        grew = false;
        for (const LedgerText& l : ledgers)
            for (const LedgerLine& line : l.lines) {
                const std::vector<std::string> in = callNamesIn(line);
                // Lines with a single name (saved, deleted) cannot link two names. For the others
                // one known name is enough, so the search goes backwards as well as forwards in
                // time.
                if (in.size() < 2 || std::none_of(in.begin(), in.end(), [&](const std::string& n) {
                        return names.count(n) > 0;
                    }))
                    continue;
                for (const std::string& n : in)
                    grew |= names.insert(n).second;
            }
    }
    return names;
}

// The run of `lines` from the first that concerns the call to the one after its last; empty when
// none does. A `saved` line's episode (the `seq` of its `episode` line) is the call's first event.
std::vector<LedgerLine> runOf(const std::vector<LedgerLine>& lines,
                              const std::set<std::string>& names) {
    // The result is one unbroken stretch, lines of other calls in between included, since a gap
    // would break the chain of seq and prev that the check follows. With the episode at index 3,
    // the save at 7, a rename at 12 and 20 lines in all, first is 3, last is 12 and end is 14, so
    // indexes 3 to 13 are returned.
    std::set<std::uint64_t> episodes;
    std::optional<std::size_t> first, last;
    auto mark = [&](std::size_t i) {
        first = first ? std::min(*first, i) : i;
        last = last ? std::max(*last, i) : i;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::vector<std::string> in = callNamesIn(lines[i]);
        if (std::none_of(in.begin(), in.end(),
                         [&](const std::string& n) { return names.count(n) > 0; }))
            continue;
        mark(i);
        // An episode of 0 or none at all means that the save points to no episode line; the run
        // then starts at the first line that names the call.
        if (lines[i].event == ledger_event::kSaved)
            if (auto e = numberField(lines[i], "episode"); e && *e > 0)
                episodes.insert(*e);
    }
    if (!first)
        return {};
    // A second pass, because the episode numbers are known only after the saved lines have been
    // seen, while the episode itself may stand before them. It can move the start of the run back,
    // and marks nothing unless this same ledger holds that seq.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].event == ledger_event::kEpisode && episodes.count(lines[i].seq))
            mark(i);
    // last + 2 is one past the line after the last, held to the list's size when the call's last
    // event is also the ledger's last line. The extra line's prev covers the call's final line, so
    // a change to that one shows there too.
    const std::size_t end = std::min(*last + 2, lines.size());
    return {lines.begin() + static_cast<std::ptrdiff_t>(*first),
            lines.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Puts back the newline after each line, the last one included; checkExport reports a line without
// one. The texts go out as they were read, as any rewriting of the JSON would break signatures and
// digests.
std::string linesText(const std::vector<LedgerLine>& lines) {
    std::string out;
    for (const LedgerLine& l : lines)
        out += l.text + "\n";
    return out;
}

// Comes back empty when the digest could not be finished.
std::string hexDigest(std::string_view bytes) {
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::optional<FileDigest> d = sha.finish();
    return d ? d->sha256 : std::string();
}

// "a.zip" gives ".", "/a.zip" gives "/" and "/x/a.zip" gives "/x", so the result can be opened as
// a folder in each case.
std::string folderOfPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty for a path that ends in "/", which writeEvidence refuses as no output file.
std::string baseOfPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns 0 or the errno of the step that failed. The flags are the caller's, so that a folder can
// be opened as well as a file.
int syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The error is taken before the close, which may set errno anew.
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// The audio copied from the folder into `path`, with its digest.
bool copyAudio(Folder& folder, const std::string& name, const std::string& path, FileDigest& digest,
               std::string& error) {
    // O_EXCL makes the file anew or fails, and 0600 keeps the recording to its owner. On a later
    // failure the partial file is left here; the caller's Scratch removes it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + errnoText(errno);
        return false;
    }
    Sha256 sha;
    std::uint64_t offset = 0, size = 0;
    bool ok = true;
    for (;;) {
        std::string block;
        // Each read reports the file's size as well, so the end is judged by the newest size, not
        // by the one at the start.
        if (!folder.readAt(name, offset, kCopyBlock, block, size, error)) {
            error = name + ": " + error;
            ok = false;
            break;
        }
        // An empty block ends the copy: at once for an empty file, or early when the file became
        // shorter, which the comparison of offset and size below tells apart.
        if (block.empty())
            break;
        sha.update(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped; an interrupted call is simply repeated.
        for (std::size_t done = 0; done < block.size();) {
            const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = path + ": " + errnoText(errno);
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (!ok)
            break;
        offset += block.size();
        if (offset >= size)
            break;
    }
    // Example: after 3 MiB were copied the file is cut to 2 MiB. The next block is empty, offset
    // is 3 MiB and size 2 MiB, so the copy is refused rather than exported as a mix of two states.
    if (ok && offset != size) {
        error = name + ": changed while it was read";
        ok = false;
    }
    // Closing can report a write that failed late. Its error is used only when nothing went wrong
    // before, so the first cause is the one shown.
    if (::close(fd) != 0 && ok) {
        error = path + ": " + errnoText(errno);
        ok = false;
    }
    if (!ok)
        return false;
    const std::optional<FileDigest> d = sha.finish();
    if (!d) {
        error = name + ": its digest could not be taken";
        return false;
    }
    digest = *d;
    return true;
}

// Removes a file when it goes out of scope, unless told it is kept.
struct Scratch {
    // An empty path means that there is nothing to remove; writeEvidence clears it once the ZIP
    // has its final name.
    std::string path;
    ~Scratch() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

} // namespace

// The README, the ZIP's members and the manifest take this name from here. The checker does not
// build it but reads it from the manifest's "lines" field.
std::string evidenceLedgerName(std::string_view pc) {
    return "ledger-" + std::string(pc) + ".jsonl";
}

// The same form as the key's name in the office's keys folder, so that the two can be compared by
// name.
std::string evidenceKeyName(std::string_view pc) {
    return std::string(pc) + ".pub";
}

std::optional<CallEvidence> gatherEvidence(Folder& folder, const SubfolderOpener& open,
                                           const std::string& call, std::string& error) {
    // Refused before any access to the folder: the name goes into file names here and in the
    // export, and must have the ending of a known call format.
    if (!plainEntryName(call) || formatOfName(call).empty()) {
        error = "not a call's name: " + call;
        return std::nullopt;
    }
    CallEvidence ev;
    ev.call = call;
    ev.record = recordNameFor(call);
    std::string why;
    switch (folder.readOrMissing(ev.record, kCallRecordMaxBytes + 1, ev.recordText, why)) {
    case ReadOutcome::Read:
        break;
    case ReadOutcome::Missing:
        error =
            call + ": no call of that name with a record (" + ev.record + ") in " + folder.key();
        return std::nullopt;
    case ReadOutcome::Failed:
        error = ev.record + ": " + why;
        return std::nullopt;
    }
    const ParsedRecord parsed = parseCallRecord(ev.recordText, call);
    if (!parsed.record) {
        error = ev.record + ": " + parsed.error;
        return std::nullopt;
    }
    ev.start = parsed.record->start;
    {
        // A read of 0 bytes at offset 0 finds out whether the audio can be read at all, before the
        // ledgers are gone through and without fetching any of it.
        std::string none;
        std::uint64_t size = 0;
        if (!folder.readAt(call, 0, 0, none, size, why)) {
            error = call + ": " + why;
            return std::nullopt;
        }
    }

    // Every ledger whose key is published, read from the call's start day on.
    std::unique_ptr<Folder> keys = open(std::string(kKeysFolder), error);
    if (!keys)
        return std::nullopt;
    std::vector<FolderEntry> keyFiles;
    // A missing keys folder is not an error: the evidence is then gathered without ledgers, and
    // checkExport later reports that no ledger line names the call. A folder that could not be
    // listed is an error, as its ledgers might have mattered.
    if (keys->listOrMissing(keyFiles, why) == ReadOutcome::Failed) {
        error = keys->key() + ": " + why;
        return std::nullopt;
    }
    // Sorted by name, so that the order of the ledgers in the export does not depend on how the
    // folder lists its files. It also decides which ledger is first and so serves for the README's
    // examples.
    std::sort(keyFiles.begin(), keyFiles.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    std::vector<LedgerText> ledgers;
    const std::string firstDay = dayBefore(ev.start);
    for (const FolderEntry& k : keyFiles) {
        // The name needs something before ".pub": "PC1.pub" gives the ledger PC1, while ".pub"
        // alone has 4 characters and is skipped.
        if (k.name.size() <= 4 || !k.name.ends_with(".pub"))
            continue;
        LedgerText l;
        l.pc = k.name.substr(0, k.name.size() - 4);
        if (!plainEntryName(l.pc))
            continue;
        const ReadOutcome keyRead = keys->readOrMissing(k.name, kKeyFileMax, l.keyFile, why);
        if (keyRead == ReadOutcome::Missing)
            continue; // gone since the listing
        if (keyRead == ReadOutcome::Failed) {
            error = keys->key() + "/" + k.name + ": " + why;
            return std::nullopt;
        }
        // A ledger that cannot be opened or read ends the whole export; leaving it out silently
        // would give a ZIP that looks complete without its lines.
        std::unique_ptr<Folder> lines = open(std::string(kLedgerFolder) + "/" + l.pc, error);
        if (!lines)
            return std::nullopt;
        DaysFrom recent(*lines, firstDay);
        std::vector<LedgerDay> days;
        if (!readLedger(recent, days, error))
            return std::nullopt;
        // Joins the day files into one list in the order readLedger gave them, so that a run may
        // cross midnight.
        for (LedgerDay& d : days)
            for (LedgerLine& line : d.lines)
                l.lines.push_back(std::move(line));
        ledgers.push_back(std::move(l));
    }

    // Done after the last ledger is read, because a rename or conversion may stand in another
    // ledger than the save does.
    const std::set<std::string> names = namesOfCall(call, ledgers);
    ev.names.assign(names.begin(), names.end());
    for (LedgerText& l : ledgers) {
        std::vector<LedgerLine> run = runOf(l.lines, names);
        // A ledger without a line about the call is left out together with its key. So the ledgers
        // in the result have at least one line each, which writeEvidence needs when it takes the
        // first and last seq.
        if (run.empty())
            continue;
        ev.ledgers.push_back({l.pc, l.keyFile, std::move(run)});
    }
    return ev;
}

// Writes the text for a reader who may have no telq-archive at hand, so its manual steps repeat in
// shell commands what checkExport does. When the line format, the manifest's fields or the key
// file change, these instructions have to change with them.
std::string evidenceReadme(const CallEvidence& ev, std::string_view exportedAt,
                           std::string_view exportedBy) {
    // The example commands below use the first ledger's file names. Without any ledger "PC" fills
    // the place, so the commands still read as examples though no such file is in the ZIP.
    const std::string pc = ev.ledgers.empty() ? std::string("PC") : ev.ledgers.front().pc;
    const std::string ledger = evidenceLedgerName(pc);
    const std::string key = evidenceKeyName(pc);
    std::string t;
    t += "通話の証拠一式（TEL-Q 通話録音）\n";
    t += "\n";
    t += "この ZIP ファイルには、録音された 1 件の通話と、それが録音機の記録したままで\n";
    t += "あることを確かめるための材料が入っています。\n";
    t += "\n";
    t += "通話：" + ev.call + "\n";
    t += "書き出した日時：" + std::string(exportedAt) + "\n";
    t += "書き出した人：" + std::string(exportedBy) + "\n";
    t += "\n";
    t += "■ 入っているもの\n";
    t += "  " + ev.call + "\n";
    t += "      録音機が保存した音声ファイル（保存されたまま）\n";
    t += "  " + ev.record + "\n";
    t += "      通話の記録（JSON）：開始と終了の時刻、内線、録音した PC、音声の SHA-256 など\n";
    // Lists two files for each ledger, as writeEvidence adds them; a new kind of member there
    // needs a paragraph here too.
    for (const EvidenceLedger& l : ev.ledgers) {
        t += "  " + evidenceLedgerName(l.pc) + "\n";
        t += "      " + l.pc +
             " の台帳（録音機、または Web アーカイブのもの）のうち、この通話の最初の\n"
             "      出来事から最後の出来事までの連続した行と、その次の行（あれば）。1 行が 1 件の\n"
             "      出来事で、どの行にも台帳の鍵の署名があります\n";
        t += "  " + evidenceKeyName(l.pc) + "\n";
        t += "      " + l.pc + " の台帳に署名した鍵の公開鍵（Ed25519）\n";
    }
    t += "  " + std::string(kAccessLogName) + "\n";
    t += "      Web アーカイブのアクセス記録のうち、この通話についてのもの（誰がいつ見た、\n"
         "      聞いた、ダウンロードした、変更したか）\n";
    t += "  " + std::string(kReadmeName) + "\n";
    t += "      この説明\n";
    t += "  " + std::string(kManifestName) + "\n";
    t += "      上のすべてのファイルの名前、大きさ（バイト）と SHA-256\n";
    t += "\n";
    t += "■ telq-archive で確かめる\n";
    t += "\n";
    t += "  telq-archive verify-export この ZIP ファイル\n";
    t += "\n";
    t += "ネットワークも録音のアーカイブも使わず、この ZIP ファイルだけで確かめます。すべての\n"
         "SHA-256、台帳の行のつながりと署名が正しければ終了コード 0、どこかが違えばその一つ\n"
         "ずつを 1 行に書いて 1、ZIP ファイルとして読めなければ 2 で終わります。\n";
    t += "\n";
    t += "■ 手で確かめる（telq-archive がないとき）\n";
    t += "\n";
    // This sentence speaks of steps 1 to 5, so adding or removing a step below means changing it
    // as well.
    t += "ZIP を展開したフォルダで、次の 1 から 5 を確かめます。\n";
    t += "\n";
    t += "1. ファイルの SHA-256\n";
    t += "   sha256sum * の結果が manifest.json の \"files\" の \"sha256\" と同じであること。\n";
    t += "   manifest.json 以外のファイルがすべて載っていて、載っていないファイルがないこと。\n";
    t += "\n";
    // The hash is taken without the line's newline, which is why the command strips it; lineDigest
    // and the checker work on the same bytes.
    t += "2. 台帳の行のつながり\n";
    t += "   台帳（" + ledger +
         "）の各行は JSON です。\"seq\" は前の行より 1 多く、\"prev\" は前の行\n"
         "   （行末の改行を除いたバイト列）の SHA-256 です。たとえば 2 行目の \"prev\" は次の\n"
         "   値と同じです。\n";
    t += "     sed -n 1p " + ledger + " | tr -d '\\n' | sha256sum\n";
    t += "\n";
    t += "3. 署名\n";
    t += "   各行の最後の項目 ,\"sig\":\"…\" が Ed25519 の署名（base64）です。行からこの\n"
         "   ,\"sig\":\"…\" を取り除いた残り（} で終わるバイト列）が署名されたものです。公開鍵は\n"
         "   " +
         key +
         " の 2 つ目の語（base64、32 バイト）です。OpenSSL 3 では、たとえば 1 行目を次の\n"
         "   ように確かめます（「Signature Verified Successfully」と出れば正しい署名です）。\n";
    t += "     (printf '\\060\\052\\060\\005\\006\\003\\053\\145\\160\\003\\041\\000'; cut -d' ' "
         "-f2 " +
         key + " | base64 -d) > key.der\n";
    t += "     openssl pkey -pubin -inform DER -in key.der -out key.pem\n";
    // The sed expression depends on the signature being the last field of the line: it cuts that
    // field and puts the closing brace back, giving the bytes that were signed.
    t += "     sed -n 1p " + ledger +
         " | sed 's/,\"sig\":\"[^\"]*\"}$/}/' | tr -d '\\n' > line.txt\n";
    t += "     sed -n 1p " + ledger +
         " | sed 's/.*,\"sig\":\"\\([^\"]*\\)\"}$/\\1/' | base64 -d > line.sig\n";
    t += "     openssl pkeyutl -verify -pubin -inkey key.pem -rawin -in line.txt -sigfile "
         "line.sig\n";
    t += "\n";
    t += "4. 通話と台帳が合うこと\n";
    t += "   台帳で通話を保存した行（\"event\":\"saved\"）の \"sha256\" と \"record_sha256\" が、\n"
         "   音声ファイルと記録の SHA-256 と同じであること。その後に名前の変更（\"renamed\"）や\n"
         "   形式の変換（\"converted\"）の行があれば、最後の行の値と比べます。\n";
    t += "\n";
    t += "5. 公開鍵が録音機のものであること\n";
    t += "   この ZIP だけでは、鍵そのものが本物かどうかは分かりません。鍵（.pub の 2 つ目の語）\n"
         "   が、事務所の保存フォルダの .telq/keys にある同じ名前のファイル、または録音機の\n"
         "   設定フォルダの鍵から作られたものと同じであることを、事務所に確かめてください。\n";
    return t;
}

bool writeEvidence(Folder& folder, const CallEvidence& ev, const ExportOptions& options,
                   std::string& error) {
    const std::string& output = options.output;
    if (output.empty() || baseOfPath(output).empty()) {
        error = "no output file";
        return false;
    }
    struct stat st {};
    // lstat also finds a symbolic link whose target is gone, so such a name counts as taken. This
    // early test spares the copying of the audio; the link at the end decides for good.
    if (!options.overwrite && ::lstat(output.c_str(), &st) == 0) {
        error = output + ": exists (give --overwrite to replace it)";
        return false;
    }
    const std::string dir = folderOfPath(output);
    // The temporary files lie beside the output because rename and link work within one file
    // system only. With the output /out/a.zip and process 4242 the ZIP grows as
    // /out/.a.zip.4242.part; the process number keeps two runs at once apart.
    const std::string stem = dir + "/." + baseOfPath(output) + "." + std::to_string(::getpid());
    // From here on any return removes both temporary files. Leftovers under the same names are
    // unlinked first, since copyAudio refuses a file that exists.
    Scratch audio{stem + ".audio"};
    Scratch zipped{stem + ".part"};
    ::unlink(audio.path.c_str());
    ::unlink(zipped.path.c_str());

    FileDigest audioDigest;
    // The audio is copied once and both the digest and the ZIP use that copy. libzip reads its
    // sources at zip_close, so taking the file from the folder then could pack other bytes than
    // were hashed.
    if (!copyAudio(folder, ev.call, audio.path, audioDigest, error))
        return false;

    // The small files, kept alive until the ZIP is closed.
    std::list<std::string> texts;
    struct Member {
        std::string name;
        // Null marks the audio; the code below then takes the digest from audioDigest and the
        // bytes from the copied file.
        const std::string* bytes = nullptr; // or the audio's copy
        std::string what;
    };
    std::vector<Member> members;
    members.push_back({ev.call, nullptr, "audio"});
    members.push_back({ev.record, &texts.emplace_back(ev.recordText), "record"});
    Json ledgers = Json::array();
    for (const EvidenceLedger& l : ev.ledgers) {
        members.push_back(
            {evidenceLedgerName(l.pc), &texts.emplace_back(linesText(l.lines)), "ledger"});
        members.push_back({evidenceKeyName(l.pc), &texts.emplace_back(l.keyFile), "key"});
        Json j;
        j["pc"] = l.pc;
        j["lines"] = evidenceLedgerName(l.pc);
        j["key"] = evidenceKeyName(l.pc);
        // The run's ends are written down because the chain alone cannot show that lines are
        // missing at its start or end.
        j["first_seq"] = l.lines.front().seq;
        j["last_seq"] = l.lines.back().seq;
        ledgers.push_back(std::move(j));
    }
    // Each line ends in exactly one added newline unless it has one already. With no access lines
    // the file is still a member, only empty, since the README lists it.
    std::string access;
    for (const std::string& line : options.accessLog)
        access += line.ends_with('\n') ? line : line + "\n";
    members.push_back(
        {std::string(kAccessLogName), &texts.emplace_back(std::move(access)), "access_log"});
    const std::string exportedAt = isoLocalTime(options.now);
    members.push_back({std::string(kReadmeName),
                       &texts.emplace_back(evidenceReadme(ev, exportedAt, options.exportedBy)),
                       "readme"});

    // The manifest's own name counts as taken from the start, so no member can share it. Two
    // members of one name are refused as well: the checker would count the second as a failure.
    std::set<std::string> seen{std::string(kManifestName)};
    for (const Member& m : members)
        if (!plainEntryName(m.name) || !seen.insert(m.name).second) {
            error = m.name + ": cannot be a file of its own in the export";
            return false;
        }

    Json files = Json::array();
    for (const Member& m : members) {
        Json f;
        f["name"] = m.name;
        f["what"] = m.what;
        f["bytes"] = m.bytes ? m.bytes->size() : audioDigest.bytes;
        // For the texts the digest is taken from the same strings that are handed to libzip, so
        // the manifest describes the bytes that are packed.
        f["sha256"] = m.bytes ? hexDigest(*m.bytes) : audioDigest.sha256;
        files.push_back(std::move(f));
    }
    // Made last, as it holds the digests of all other members, the README included; it cannot list
    // its own. The JSON type keeps fields in the order they are set here.
    Json manifest;
    manifest["format"] = kEvidenceFormat;
    manifest["version"] = kEvidenceVersion;
    manifest["call"] = ev.call;
    manifest["record"] = ev.record;
    manifest["names"] = ev.names;
    manifest["exported"] = exportedAt;
    manifest["exported_by"] = options.exportedBy;
    manifest["files"] = std::move(files);
    manifest["ledgers"] = std::move(ledgers);
    // Put into the list like the other texts, since libzip needs it until the ZIP is closed.
    const std::string& manifestText = texts.emplace_back(manifest.dump(2) + "\n");

    int zerr = 0;
    zip_t* za = ::zip_open(zipped.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!za) {
        zip_error_t e;
        ::zip_error_init_with_code(&e, zerr);
        error = zipped.path + ": " + ::zip_error_strerror(&e);
        ::zip_error_fini(&e);
        return false;
    }
    // Adds one source under a name. A successful zip_file_add takes over the source, while after a
    // failure it is still ours to free; a null source means that libzip could not make one, and
    // its reason is kept in za.
    auto add = [&](const std::string& name, zip_source_t* src, bool store) {
        if (!src)
            return false;
        const zip_int64_t at = ::zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (at < 0) {
            ::zip_source_free(src);
            return false;
        }
        return !store ||
               ::zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0) == 0;
    };
    bool added = true;
    for (const Member& m : members) {
        // The last argument 0 tells libzip not to free the text, which belongs to the list. For
        // the file, 0 and -1 mean from its start to its end.
        zip_source_t* src = m.bytes ? ::zip_source_buffer(za, m.bytes->data(), m.bytes->size(), 0)
                                    : ::zip_source_file(za, audio.path.c_str(), 0, -1);
        // The audio is stored as it is: PCM and Opus gain little, and anyone's unzip reads it.
        if (!(added = add(m.name, src, m.bytes == nullptr)))
            break;
    }
    if (added)
        added = add(std::string(kManifestName),
                    ::zip_source_buffer(za, manifestText.data(), manifestText.size(), 0), false);
    if (!added) {
        error = output + ": " + ::zip_strerror(za);
        ::zip_discard(za);
        return false;
    }
    // Here the sources are read and the file is written, so the audio's copy and the texts have to
    // exist until now. When it fails the handle stays open, and zip_discard frees it.
    if (::zip_close(za) != 0) {
        error = output + ": " + ::zip_strerror(za);
        ::zip_discard(za);
        return false;
    }
    // The call and who heard it: for the one who exported it, whatever the umask.
    if (::chmod(zipped.path.c_str(), 0600) != 0 || (errno = syncPath(zipped.path, O_RDONLY)) != 0) {
        error = zipped.path + ": " + errnoText(errno);
        return false;
    }
    if (options.overwrite) {
        // rename swaps the name in one step: a reader finds either the old file or the complete
        // new one.
        if (::rename(zipped.path.c_str(), output.c_str()) != 0) {
            error = output + ": " + errnoText(errno);
            return false;
        }
    } else {
        // A link takes the name only where there is none: one that came meanwhile stays.
        if (::link(zipped.path.c_str(), output.c_str()) != 0) {
            error = output + ": " +
                    (errno == EEXIST ? std::string("exists (give --overwrite to replace it)")
                                     : errnoText(errno));
            return false;
        }
        ::unlink(zipped.path.c_str());
    }
    // Nothing is left under the temporary name, so the destructor gets nothing to remove.
    zipped.path.clear();
    // Makes the new name itself last through a crash. The result is not looked at: the ZIP is
    // already in place and its contents are synced.
    syncPath(dir, O_RDONLY | O_DIRECTORY);
    return true;
}

// --- The check ---

namespace {

struct Entry {
    // The entry is opened by its position, not by its name, so the one that was looked at is the
    // one that is read.
    zip_uint64_t index = 0;
    // The unpacked size as the ZIP's directory states it; readEntry holds the contents to it.
    std::uint64_t size = 0;
};

// Reads an entry whole (at most `cap` bytes), or only its digest when `keep` is null. False with
// `why` when it cannot be read or is larger than it says.
bool readEntry(zip_t* za, const Entry& e, std::uint64_t cap, std::string* keep, FileDigest& digest,
               std::string& why) {
    // Refused by the stated size before anything is unpacked. Together with the count kept below,
    // `keep` cannot grow beyond cap.
    if (e.size > cap) {
        why = "larger than " + std::to_string(cap) + " bytes, not read";
        return false;
    }
    zip_file_t* f = ::zip_fopen_index(za, e.index, 0);
    if (!f) {
        why = ::zip_strerror(za);
        return false;
    }
    Sha256 sha;
    std::string block(kCopyBlock, '\0');
    std::uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const zip_int64_t n = ::zip_fread(f, block.data(), block.size());
        if (n < 0) {
            why = std::string("damaged in the ZIP: ") + ::zip_file_strerror(f);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // Counted before the block is hashed or kept, so a block that goes past the stated size is
        // dropped whole.
        total += static_cast<std::uint64_t>(n);
        if (total > e.size) { // more than the ZIP's directory says: not read on
            why = "holds more than its size in the ZIP";
            ok = false;
            break;
        }
        sha.update(reinterpret_cast<const unsigned char*>(block.data()),
                   static_cast<std::size_t>(n));
        if (keep)
            keep->append(block.data(), static_cast<std::size_t>(n));
    }
    ::zip_fclose(f);
    if (!ok)
        return false;
    const std::optional<FileDigest> d = sha.finish();
    if (!d) {
        why = "its digest could not be taken";
        return false;
    }
    digest = *d;
    return true;
}

// Where the ledgers' events leave the call: its present audio and record with their digests. An
// empty audio name means that no save has been met yet, and renames, conversions and deletions are
// passed over until then.
struct Follow {
    std::string audio, audioSha, record, recordSha;
    std::string audioBy, recordBy; // "<pc> seq N": the line that gave each last
    bool deleted = false;
};

} // namespace

namespace {

// Tells two kinds of trouble apart: what cannot be read as an export ends the check at once as
// Unreadable, while a mismatch inside an export is added to the failures and the check goes on, so
// that one run lists them all.
ExportCheck checkExport(const std::string& path) {
    ExportCheck check;
    auto unreadable = [&](std::string why) {
        check.outcome = ExportCheck::Outcome::Unreadable;
        check.error = std::move(why);
        return check;
    };
    int zerr = 0;
    // ZIP_CHECKCONS has libzip compare the directory with the entries' own headers and refuse a
    // ZIP where they disagree.
    zip_t* za = ::zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
    if (!za) {
        zip_error_t e;
        ::zip_error_init_with_code(&e, zerr);
        std::string why = path + ": " + ::zip_error_strerror(&e);
        ::zip_error_fini(&e);
        return unreadable(why);
    }
    // Frees the handle on each way out, an exception from the JSON library included; discarding
    // suits a ZIP that was opened for reading.
    struct Closer {
        zip_t* za;
        ~Closer() { ::zip_discard(za); }
    } closer{za};
    auto fail = [&](std::string line) { check.failures.push_back(std::move(line)); };

    const zip_int64_t count = ::zip_get_num_entries(za, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > kEvidenceMaxEntries)
        return unreadable(path + ": more than " + std::to_string(kEvidenceMaxEntries) +
                          " files in it");
    std::map<std::string, Entry> entries;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        ::zip_stat_init(&st);
        // Name and size have to be present, as the checks below rest on them.
        if (::zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return unreadable(path + ": " + ::zip_strerror(za));
        const std::string name = st.name;
        // Such an entry is reported and stays out of the map, so its contents are not touched. If
        // the manifest lists it, it is reported there again as not in the ZIP.
        if (!plainEntryName(name)) {
            fail(name + ": not a plain file name (a folder, a way up or a hidden file); not read");
            continue;
        }
        // emplace keeps the first entry of a name; the second one is reported and not read.
        if (!entries.emplace(name, Entry{i, st.size}).second)
            fail(name + ": twice in the ZIP");
    }

    const auto manifestAt = entries.find(std::string(kManifestName));
    if (manifestAt == entries.end())
        return unreadable(path + ": no " + std::string(kManifestName) + " in it");
    std::string manifestText, why;
    FileDigest ignored;
    if (!readEntry(za, manifestAt->second, kManifestMax, &manifestText, ignored, why))
        return unreadable(std::string(kManifestName) + ": " + why);
    // Parsing without exceptions gives a discarded value for text that is no JSON, tested first
    // below. Fields of a wrong type can still throw from value(), which verifyExport catches.
    const Json manifest = Json::parse(manifestText, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object() ||
        manifest.value("format", "") != kEvidenceFormat || !manifest.contains("files") ||
        !manifest["files"].is_array())
        return unreadable(std::string(kManifestName) + ": not the manifest of a call's export");
    // A missing version reads as 0 and is refused along with the newer ones; versions from 1 up to
    // this program's own go on.
    if (!manifest.value("version", 0) || manifest.value("version", 0) > kEvidenceVersion)
        return unreadable(std::string(kManifestName) + ": a newer export than this program reads");

    // Every file against the manifest; the texts are kept for the checks below.
    std::map<std::string, std::string> texts;   // name -> bytes
    std::map<std::string, std::string> digests; // name -> SHA-256 as read
    std::map<std::string, std::string> roles;   // name -> "audio", "record", …
    // Starts with the manifest's own name, which is in the ZIP but cannot list itself; without it
    // the last comparison would report it.
    std::set<std::string> listed{std::string(kManifestName)};
    for (const Json& f : manifest["files"]) {
        // The types are tested before the values are taken, so one bad entry becomes a failure
        // line and the others are still checked.
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
            !f.contains("sha256") || !f["sha256"].is_string() || !f.contains("bytes") ||
            !f["bytes"].is_number_unsigned()) {
            fail(std::string(kManifestName) + ": a file without its name, size or SHA-256");
            continue;
        }
        const std::string name = f["name"].get<std::string>();
        const std::string role = f.value("what", "");
        if (!listed.insert(name).second) {
            fail(name + ": listed twice in " + std::string(kManifestName));
            continue;
        }
        const auto at = entries.find(name);
        if (at == entries.end()) {
            fail(name + ": listed in " + std::string(kManifestName) + ", not in the ZIP");
            continue;
        }
        // Recorded before the file is read, so a damaged recording is reported as damaged and not
        // also as missing from the files.
        roles[name] = role;
        const bool audio = role == "audio";
        std::string bytes;
        FileDigest d;
        // Audio gets the larger cap and only its digest is taken; other files are kept whole,
        // since the ledger checks need their text.
        if (!readEntry(za, at->second, audio ? kEvidenceMaxAudioBytes : kEvidenceMaxTextBytes,
                       audio ? nullptr : &bytes, d, why)) {
            fail(name + ": " + why);
            continue;
        }
        digests[name] = d.sha256;
        // Size and digest are compared separately, so both lines appear when both differ. The
        // digest was already noted above, so the ledger comparison further down still takes place.
        if (d.bytes != f["bytes"].get<std::uint64_t>())
            fail(name + ": " + std::to_string(d.bytes) + " bytes, the manifest says " +
                 std::to_string(f["bytes"].get<std::uint64_t>()));
        if (d.sha256 != f["sha256"].get<std::string>())
            fail(name + ": its SHA-256 is " + d.sha256 + ", the manifest says " +
                 f["sha256"].get<std::string>());
        else
            check.checked.push_back(name + ": SHA-256 " + d.sha256 + " as in the manifest");
        if (!audio)
            texts[name] = std::move(bytes);
    }
    // The opposite direction: a file added to the ZIP without being listed is found here.
    for (const auto& [name, e] : entries)
        if (!listed.count(name))
            fail(name + ": in the ZIP, not listed in " + std::string(kManifestName));

    // Each ledger's lines: signed by its key, numbered and chained without a gap.
    struct Line {
        LedgerLine line;
        std::string pc;
        std::int64_t ms = 0;
    };
    // The parsed lines of all ledgers together, also those whose signature or chain failed: the
    // check has failed by then, and following the call may tell the reader more.
    std::vector<Line> all;
    const Json ledgers = manifest.contains("ledgers") && manifest["ledgers"].is_array()
                             ? manifest["ledgers"]
                             : Json::array();
    if (ledgers.empty())
        fail("no ledger line names the call: nothing shows that the recorder saved it so");
    for (const Json& l : ledgers) {
        const std::string pc = l.is_object() ? l.value("pc", "") : "";
        const std::string linesName = l.is_object() ? l.value("lines", "") : "";
        const std::string keyName = l.is_object() ? l.value("key", "") : "";
        const auto lines = texts.find(linesName);
        const auto keyText = texts.find(keyName);
        // texts holds only files that were listed and could be read, so a damaged ledger or key
        // file ends up here too. A non-empty pc also means that l is an object, which the value()
        // calls further down need.
        if (pc.empty() || lines == texts.end() || keyText == texts.end()) {
            fail("ledger " + pc + ": its lines (" + linesName + ") or its key (" + keyName +
                 ") are not in the ZIP");
            continue;
        }
        const std::optional<std::string> key = parsePublicKeyFile(keyText->second);
        if (!key) {
            fail(keyName + ": not a public key (\"ed25519 <base64>\")");
            continue;
        }
        // The key is shown because the ZIP cannot prove whose key it is; that takes a comparison
        // with the office's copy.
        check.checked.push_back("ledger " + pc + ": key " + *key +
                                " (compare it with the office's .telq/keys/" + keyName + ")");
        const std::string& text = lines->second;
        // The last line that could be parsed. The first line has nothing to be compared with,
        // since its prev points to a line outside the run.
        std::optional<LedgerLine> before;
        // number counts the lines met and good those that passed signature, ledger and chain; the
        // summary line at the end needs both to be equal.
        std::size_t number = 0, good = 0;
        std::pair<std::uint64_t, std::uint64_t> seqs{0, 0}; // of the first and the last line
        for (std::size_t from = 0; from < text.size();) {
            ++number;
            const std::size_t nl = text.find('\n', from);
            const std::string where = linesName + " line " + std::to_string(number);
            if (nl == std::string::npos) {
                fail(where + ": no end of line");
                break;
            }
            const std::string_view raw = std::string_view(text).substr(from, nl - from);
            from = nl + 1;
            std::optional<LedgerLine> line = parseLedgerLine(raw, why);
            if (!line) {
                fail(where + ": not a ledger line: " + why);
                // The line after an unreadable one has nothing to be chained to, so its seq and
                // prev are not compared and one damaged line does not cause further reports.
                before.reset();
                continue;
            }
            const std::string seq = " (seq " + std::to_string(line->seq) + ")";
            bool ok = true;
            if (!line->signedBy(*key)) {
                fail(where + seq + ": its signature does not verify against " + keyName);
                ok = false;
            }
            if (line->pc != pc) {
                fail(where + seq + ": a line of ledger " + line->pc + ", not of " + pc);
                ok = false;
            }
            if (before) {
                if (line->seq != before->seq + 1) {
                    fail(where + seq + ": seq does not follow " + std::to_string(before->seq));
                    ok = false;
                }
                if (line->prev != lineDigest(before->text)) {
                    fail(where + seq + ": prev is not the SHA-256 of the line before it");
                    ok = false;
                }
            }
            good += ok ? 1 : 0;
            // 0 stands for no line yet, so first is set once while second follows each line that
            // parses.
            if (seqs.first == 0)
                seqs.first = line->seq;
            seqs.second = line->seq;
            const std::optional<std::int64_t> ms = ledgerTimeMs(line->time);
            if (!ms) {
                fail(where + seq + ": its time is no time: " + line->time);
            }
            // Copied first, since the next statement moves the line away.
            before = line;
            all.push_back({std::move(*line), pc, ms.value_or(0)});
        }
        // The run as the export wrote it down: a line cut from either end shows.
        const std::uint64_t firstSeq = l.value("first_seq", std::uint64_t{0});
        // Example: the manifest says seq 41 to 44 and the file ends after 43. The remaining lines
        // still chain without a fault, but 43 is not 44, so the cut is reported.
        const std::uint64_t lastSeq = l.value("last_seq", std::uint64_t{0});
        if (seqs.first != firstSeq || seqs.second != lastSeq)
            fail(linesName + ": seq " + std::to_string(seqs.first) + " to " +
                 std::to_string(seqs.second) + ", the manifest says " + std::to_string(firstSeq) +
                 " to " + std::to_string(lastSeq));
        if (number == 0)
            fail(linesName + ": no lines");
        else if (good == number)
            check.checked.push_back(linesName + ": " +
                                    (number == 1
                                         ? "1 line, signed by " + keyName
                                         : std::to_string(number) + " lines, each signed by " +
                                               keyName + ", each chained to the one before"));
    }

    // The call through the ledgers' events in the order they happened: its last names and
    // digests must be those of the files in the ZIP.
    std::stable_sort(all.begin(), all.end(), [](const Line& a, const Line& b) {
        // Time comes first because it is the one measure that different ledgers share; their seq
        // numbers run separately. Equal times are ordered by PC and then by seq, so the lines of
        // one ledger written in the same millisecond keep their order.
        if (a.ms != b.ms)
            return a.ms < b.ms;
        if (a.pc != b.pc)
            return a.pc < b.pc;
        return a.line.seq < b.line.seq;
    });
    // The names the export gathered, from which the save is found: it may carry the call's first
    // name, long before a rename or a conversion.
    std::set<std::string> names;
    if (manifest.contains("names") && manifest["names"].is_array())
        for (const Json& n : manifest["names"])
            if (n.is_string())
                names.insert(n.get<std::string>());
    const std::string call = manifest.value("call", "");
    const std::string record = manifest.value("record", "");
    names.insert(call);
    Follow now;
    for (const Line& l : all) {
        const LedgerLine& line = l.line;
        const std::string by = l.pc + " seq " + std::to_string(line.seq);
        // A save under any of the call's names starts the account afresh, and takes back a
        // deletion seen earlier.
        if (line.event == ledger_event::kSaved && names.count(textField(line, "call"))) {
            now.audio = textField(line, "call");
            now.audioSha = textField(line, "sha256");
            now.record = textField(line, "record");
            now.recordSha = textField(line, "record_sha256");
            now.audioBy = now.recordBy = by;
            now.deleted = false;
        } else if (line.event == ledger_event::kRenamed && !now.audio.empty() &&
                   textField(line, "from") == now.audio) {
            // A rename gives the record a new name and digest too, but leaves the audio's digest:
            // its bytes stay the same.
            now.audio = textField(line, "to");
            now.record = textField(line, "record");
            now.recordSha = textField(line, "record_sha256");
            now.recordBy = by;
        } else if (line.event == ledger_event::kConverted && !now.audio.empty() &&
                   textField(line, "from") == now.audio) {
            // A conversion changes the audio's name and digest and the record's digest, while the
            // record's name is carried on from before.
            now.audio = textField(line, "to");
            now.audioSha = textField(line, "sha256");
            now.recordSha = textField(line, "record_sha256");
            now.audioBy = now.recordBy = by;
        } else if (line.event == ledger_event::kDeleted && !now.audio.empty() &&
                   textField(line, "call") == now.audio) {
            // Only noted, and reported below: the account goes on in case a later line saves the
            // call again.
            now.deleted = true;
        }
    }
    auto role = [&](const std::string& name) {
        const auto it = roles.find(name);
        return it == roles.end() ? std::string() : it->second;
    };
    // The manifest's names have to lead to files of the right role, otherwise the digests compared
    // below might belong to some other member.
    if (role(call) != "audio")
        fail(call + ": the call's audio is not among the files");
    if (role(record) != "record")
        fail(record + ": the call's record is not among the files");
    // With no ledger line at all this is skipped, as the reason is already among the failures.
    if (!all.empty() && now.audio.empty()) {
        fail("no ledger line saved " + call);
    } else if (!all.empty()) {
        if (now.deleted)
            fail(now.audio + ": the ledger says it was deleted");
        if (now.audio != call)
            fail(call + ": the ledger's last name of the call is " + now.audio + " (" +
                 now.audioBy + ")");
        if (now.record != record)
            fail(record + ": the ledger's last name of its record is " + now.record + " (" +
                 now.recordBy + ")");
        // There is no digest when the file is missing or could not be read; that was reported
        // above, so nothing is compared here. The record below is treated the same way.
        const auto audioDigest = digests.find(call);
        if (audioDigest != digests.end()) {
            if (audioDigest->second != now.audioSha)
                fail(call + ": its SHA-256 is not the one the ledger gave it last (" + now.audioBy +
                     ": " + now.audioSha + ")");
            else
                check.checked.push_back(call + ": the SHA-256 the ledger gave it (" + now.audioBy +
                                        ")");
        }
        const auto recordDigest = digests.find(record);
        if (recordDigest != digests.end()) {
            if (recordDigest->second != now.recordSha)
                fail(record + ": its SHA-256 is not the one the ledger gave it last (" +
                     now.recordBy + ": " + now.recordSha + ")");
            else
                check.checked.push_back(record + ": the SHA-256 the ledger gave it (" +
                                        now.recordBy + ")");
        }
    }
    // One failure line is enough for Failed; the lines in `checked` are for the reader and do not
    // count towards the result.
    check.outcome =
        check.failures.empty() ? ExportCheck::Outcome::Verified : ExportCheck::Outcome::Failed;
    return check;
}

} // namespace

ExportCheck verifyExport(const std::string& path) {
    // Example: a manifest with "version": "1" makes value("version", 0) throw, as a text is no
    // number. The caller then gets an ExportCheck with an error text instead of an exception.
    try {
        return checkExport(path);
    } catch (const nlohmann::json::exception& e) {
        // A manifest whose fields are of other types than an export's: made by someone else.
        ExportCheck check;
        check.error =
            std::string(kManifestName) + ": not the manifest of a call's export (" + e.what() + ")";
        return check;
    }
}

} // namespace telq::archive
