// VnTrcConfig: the trace-view window configuration, the module strings files and the
// default trace file path.
//
// Threading: the static operations may be called from any thread.
#pragma once

#include "vntrc/vntrccondition.h"
#include "vntrc/vntrcstd.h"

#include <QByteArray>
#include <QString>

#include "vntrc/vntrc_export.h"

class VnTrcConfigPrivate;

class VNTRC_EXPORT VnTrcConfig {
public:
    VnTrcConfig();
    virtual ~VnTrcConfig();

    static long readGeometry(QByteArray& geometry, const QString& windowName);
    static long writeGeometry(const QByteArray& geometry, const QString& windowName);
    static bool readStrings(const QString& moduleName, QByteArray names[VnTrcCondition::kBitCount],
        QByteArray descriptions[VnTrcCondition::kBitCount], unsigned& word1, unsigned& word2);
    static const QString& defaultTraceFilePath();

private:
    VnTrcConfig(const VnTrcConfig&) = delete;
    VnTrcConfig& operator=(const VnTrcConfig&) = delete;

    VnTrcConfigPrivate* d;
};
