// Shared pieces of the key-bit-set and activation tests: the test modules, word access
// by module name, the places of the configuration files, and a fixture that starts
// every test with all modules off and no output settings.
#pragma once

#include "area/vntrcstate_p.h"
#include "vntrc/vnhmisettingsqt.h"
#include "vntrc/vntrc.h"
#include "vntrc/vntrcpoint.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QVariant>

#include <cstdlib>
#include <string>

namespace KbsTest {

// These tests look at exact words; a trace server started by an activation would change
// bits of its own (26, 27). Keep it out: the test program finds no server program.
inline const bool g_noTraceServer = (setenv("PATH", "/nonexistent", 1), true);

// The module words by name; null when the module is not in the table.
inline unsigned* bitsWord(const char* name)
{
    unsigned* puBits = nullptr;
    VnTrc::findModule(name, &puBits);
    return puBits;
}

// The word of module name; 0xDEAD when the module is not registered.
inline unsigned word(const char* name)
{
    unsigned* puBits = bitsWord(name);
    return puBits ? VnAtomic::load(*puBits) : 0xDEADu;
}

inline void setWord(const char* name, unsigned value)
{
    unsigned* puBits = bitsWord(name);
    ASSERT_NE(puBits, nullptr) << name;
    VnAtomic::store(*puBits, value);
}

// Every module word in table order, as "name=hex " pieces.
inline std::string tableText()
{
    std::string text;
    unsigned* puBits = nullptr;
    for (char* n = VnTrc::getFirstModule(&puBits); *n; n = VnTrc::getNextModule(n, &puBits)) {
        char piece[32];
        snprintf(piece, sizeof piece, "=%x ", VnAtomic::load(*puBits));
        text += n;
        text += piece;
    }
    return text;
}

inline int moduleCount()
{
    int count = 0;
    unsigned* puBits = nullptr;
    for (char* n = VnTrc::getFirstModule(&puBits); *n; n = VnTrc::getNextModule(n, &puBits))
        ++count;
    return count;
}

// The HMI directory of this test world and its configuration directory.
inline QString hmiDir()
{
    return QString::fromLocal8Bit(getenv("VN_HMI_DIRS"));
}
inline QString cfgDir()
{
    return hmiDir() + QStringLiteral("/cfg");
}
// A scratch directory of this test world.
inline QString workDir()
{
    const QString dir = QString::fromLocal8Bit(getenv("VNTRC_TEST_WORKDIR")) + "/kbs";
    QDir().mkpath(dir);
    return dir;
}

inline void writeText(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(text);
}

inline QByteArray readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An output setting of "vntrccfg/config" as text; "<missing>" when it does not read.
inline std::string setting(const char* entry)
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    QVariant value;
    if (store.readConfigEntry(QStringLiteral("vntrccfg/config"), QLatin1String(entry), value) < 0)
        return "<missing>";
    return value.toString().toStdString();
}

inline void writeSetting(const char* entry, const QVariant& value)
{
    VnHmiSettingsQt store(VnTrc::getDirectory());
    store.writeEntry(QStringLiteral("vntrccfg/config"), QLatin1String(entry), value);
}

inline unsigned serverBits()
{
    return VnAtomic::load(VnTrc_::g_pTrace->uServerBits);
}

// Starts each test with every module off, no server bits, no output settings, no
// default key bit set and no backup.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VnTrcInternal::attached()) << "the test needs a shared area";
        unsigned* puBits = nullptr;
        for (char* n = VnTrc::getFirstModule(&puBits); *n; n = VnTrc::getNextModule(n, &puBits))
            VnAtomic::store(*puBits, 0u);
        VnAtomic::store(VnTrc_::g_pTrace->uServerBits, 0u);
        QFile::remove(VnTrc::getDirectory() + "/vntrccfg.ini");
        QFile::remove(cfgDir() + "/vntrc_keybitset.ini");
        QFile::remove(cfgDir() + "/vntrc_keybitset.bak");
    }
};

} // namespace KbsTest
