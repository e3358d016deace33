// VnTrcPrivate: the one way into the protected and private operations of VnTrc, for
// the library's own sources, the trace server, the control tool and the tests.
// Private to the library, its tools and its tests; not part of the API.
#pragma once

#include "vntrc/vntrc.h"

// Member calls through a trace handle of 0 or 1 are part of the API (the library tests
// `this`): the forwarders that make such calls are exempt from the sanitizers' checks
// of the object pointer.
#define VNTRC_HANDLE_CALL __attribute__((no_sanitize("null", "alignment", "vptr")))

class VnTrcPrivate {
public:
    // --- attach and registry ---
    static void init(const char* name, const char** names, const char** descs, VnTrc** handle,
        unsigned w1, unsigned w2)
    {
        VnTrc::init(name, names, descs, handle, w1, w2);
    }
    static int getExistingShmSize(int& lc, int& rs, int& rlc, unsigned& fs)
    {
        return VnTrc::getExistingShmSize(lc, rs, rlc, fs);
    }
    static int getConfigShmSize(int& lc, unsigned& fs) { return VnTrc::getConfigShmSize(lc, fs); }
    static void shmAdjust(int r, int& lc, int& size) { VnTrc::shmAdjust(r, lc, size); }
    static bool assureDir(const char* d) { return VnTrc::assureDir(d); }
    static bool assureCreateFile(const char* p) { return VnTrc::assureCreateFile(p); }
    static unsigned* allocateModule(char* end, const char* name)
    {
        return VnTrc::allocateModule(end, name);
    }
    static unsigned hashKey(const char* t, unsigned h) { return VnTrc::hashKey(t, h); }
    static unsigned hashKey(unsigned v, unsigned h) { return VnTrc::hashKey(v, h); }
    static unsigned hashKey(const char** n, const char** d, unsigned w1, unsigned w2)
    {
        return VnTrc::hashKey(n, d, w1, w2);
    }
    static VnTrc* newObject(const char* name, unsigned* bits) { return new VnTrc(name, bits); }

    // --- line ring (writer and reader) ---
    VNTRC_HANDLE_CALL static bool append(VnTrc* t, char* line, int n) { return t->append(line, n); }
    VNTRC_HANDLE_CALL static bool appendPiece(VnTrc* t, const char* p, int n)
    {
        return t->_append(p, n);
    }
    VNTRC_HANDLE_CALL static bool waitContinue(VnTrc* t, unsigned ms)
    {
        return t->waitContinue(ms);
    }
    static void flushShm() { VnTrc::flushShm(); }
    VNTRC_HANDLE_CALL static int get(VnTrc* t, char* buffer) { return t->get(buffer); }
    static void waitTrace(unsigned ms) { VnTrc::waitTrace(ms); }
    static void releaseClient() { VnTrc::releaseClient(); }
    static void startTraceServer() { VnTrc::startTraceServer(); }

    // --- conditions and formatting ---
    static void initCachedInfo(VnTrcCachedInfo_& i, VnTrc::Accessor a)
    {
        VnTrc::initCachedInfo(i, a);
    }
    static bool accurateIf(unsigned l, unsigned b, VnTrcCachedInfo_& i, VnTrc::Accessor a)
    {
        return VnTrc::accurateIf(l, b, i, a);
    }
    static bool accurateIfAny(unsigned l, unsigned b, VnTrcCachedInfo_& i, VnTrc::Accessor a)
    {
        return VnTrc::accurateIfAny(l, b, i, a);
    }
    VNTRC_HANDLE_CALL static void traceRecord(
        VnTrc* t, VnTrcTracePointEnv_* r, const char* fmt, va_list args)
    {
        t->_trace(r, fmt, args);
    }
    static void trcHexWord(const unsigned char* d, int l, int p, unsigned char* h, unsigned char* c)
    {
        VnTrc::trcHexWord(d, l, p, h, c);
    }

    // --- log capture, switching, settings text ---
    VNTRC_HANDLE_CALL static void eventActivities(VnTrc* t) { t->eventActivities(); }
    static void tracingOnOff(bool on) { VnTrc::tracingOnOff(on); }
    static QString settingsCombine(const QString& v, const QString& e, const QString& c)
    {
        return VnTrc::settingsCombine(v, e, c);
    }
    static QString settingsStringConditioning(const QString& t)
    {
        return VnTrc::settingsStringConditioning(t);
    }
};
