#include "platform/FolderLock.h"

#include <QFile>
#include <QLockFile>

const char* const TFolderLock::FileName = ".zelvor-update.lock";

TFolderLock::TFolderLock(const std::string& folder)
    : FLock(std::make_unique<QLockFile>(QFile::decodeName(QByteArray::fromStdString(folder + FileName)))) {
    // A run lasts as long as its download: a lock is stale only when its process is gone, never by age.
    FLock->setStaleLockTime(0);
    if (FLock->tryLock(0))
        FState = lsHeld;
    else if (FLock->error() == QLockFile::LockFailedError)
        FState = lsHeldElsewhere;
    else
        FState = lsUnavailable;
}

TFolderLock::~TFolderLock() = default;  // QLockFile unlocks on destruction
