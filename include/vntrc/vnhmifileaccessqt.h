// VnHmiFileAccessQt: the HMI directories (VN_HMI_DIRS, a ":"-separated list) and
// file search and save names within them.
//
// Threading: const operations may be called from any thread.
#pragma once

#include "vntrc/vntrcstd.h"

#include <QString>
#include <QStringList>

#include "vntrc/vntrc_export.h"

class VNTRC_EXPORT VnHmiFileAccessQt {
public:
    enum Result : long { Ok = 0, NotFound = -1 };

    VnHmiFileAccessQt();
    virtual ~VnHmiFileAccessQt();

    // The HMI directories in order; empty when VN_HMI_DIRS is unset or empty.
    const QStringList& hmiDirectories() const;
    // Looks for subPath/fileName in the HMI directories, the last one first. Backslashes
    // in subPath are separators. >= 0: path holds the full path of the file.
    long searchFile(const QString& fileName, const QString& subPath, QString& path) const;
    // Last HMI directory + subPath + fileName (current directory when there are none);
    // the directory is created.
    QString hmiSaveFileName(const QString& fileName, const QString& subPath) const;

private:
    QStringList m_directories;
};
