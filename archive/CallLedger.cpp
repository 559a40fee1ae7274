#include "archive/CallLedger.h"

#include "archive/CallRecord.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace telq::archive {

std::string textDigest(std::string_view bytes) {
    Sha256 sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const std::optional<FileDigest> d = sha.finish();
    return d ? d->sha256 : std::string();
}

CallLedger::CallLedger(LedgerPlaces places) : places_(places), writer_(std::move(places)) {}

bool CallLedger::openLocked(std::string& error) {
    return writer_.isOpen() || writer_.open(error);
}

std::string CallLedger::write(std::string_view event, const nlohmann::json& fields) {
    std::lock_guard lock(mutex_);
    std::string error;
    if (!openLocked(error))
        return "台帳（" + places_.linesDir() + "）を開けません：" + error;
    if (!writer_.append(event, fields, error))
        return "台帳（" + places_.linesDir() + "）に書き込めません：" + error;
    return {};
}

std::string CallLedger::publish(Folder& saveFolder) {
    std::lock_guard lock(mutex_);
    std::string error;
    // A PC without a ledger yet has nothing to publish: none is made for it.
    if (!writer_.isOpen() && ::access(places_.keyPath().c_str(), F_OK) != 0 && errno == ENOENT)
        return {};
    if (!openLocked(error))
        return "台帳（" + places_.linesDir() + "）を開けません：" + error;
    const std::string lines = std::string(kLedgerFolder) + "/" + places_.pc;
    const std::unique_ptr<Folder> ledgerFolder = saveFolder.subfolder(lines, error);
    const std::unique_ptr<Folder> keysFolder =
        ledgerFolder ? saveFolder.subfolder(kKeysFolder, error) : nullptr;
    // Every day file is looked at by its size alone: one the folder lacks lines of, because an
    // earlier publication failed or another writer of this ledger did not publish, goes too.
    if (!keysFolder || !publishLedger(places_, *ledgerFolder, *keysFolder, error))
        return "台帳を保存先 " + saveFolder.key() + " に写せません：" + error;
    return {};
}

bool CallLedger::holds(std::string_view event, std::string_view field, const std::string& value) {
    std::lock_guard lock(mutex_);
    LocalFolder own(places_.linesDir());
    std::vector<LedgerDay> days;
    std::string error;
    if (!readLedger(own, days, error))
        return false;
    for (const LedgerDay& day : days)
        for (const LedgerLine& line : day.lines)
            if (line.event == event && line.fields.contains(field) &&
                line.fields[std::string(field)] == value)
                return true;
    return false;
}

} // namespace telq::archive
