// VnTrcKeyBitSet: writes the running trace configuration into key-bit-set files,
// keeps one backup and restores it.
//
// Threading: an object is used by one thread at a time.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QString>

#include "vntrc/vntrc_export.h"

class VnTrcKeyBitSetPrivate;

class VNTRC_EXPORT VnTrcKeyBitSet {
public:
    explicit VnTrcKeyBitSet(const QString& fileName = QString());
    virtual ~VnTrcKeyBitSet();

    void setFileName(const QString& fileName);
    long createKeyBitSet(const QString& path, bool withTraceFile);
    void activateKeysBitSet();
    void createBackup(bool force);
    void restoreBackup();

private:
    VnTrcKeyBitSet(const VnTrcKeyBitSet&) = delete;
    VnTrcKeyBitSet& operator=(const VnTrcKeyBitSet&) = delete;

    VnTrcKeyBitSetPrivate* d;
};
