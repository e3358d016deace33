// Trace objects, the accurate condition tests behind a trace point's fast test, and
// the library's own module "VNTrc", whose bits word is the common flags word.
#include "area/vntrcareaformat_p.h"
#include "area/vntrcstate_p.h"
#include "frontend/vntrcown_p.h"

#include "area/vntrcprivate_p.h"
#include "platform/vnplatform_p.h"
#include "vntrc/vntrcpoint.h"

namespace {

// Zero word for cached infos whose accessor yielded no object.
unsigned g_noObjectWord = 0;

// Bit names and descriptions of module "VNTrc", registered with exactly these texts.
const char* const kOwnBitNames[VnTrcCondition::kBitCount] = {
    "! tracing off",
    "! important errors",
    "! filter: by threadId",
    "! filter: by processId",
    "! enable: TAO logging",
    "! pick: ACE logging",
    "! pick: Qt messages",
    "?",
    "! add: file/linenumber",
    "! add: timestamp",
    "! add: threadId",
    "! add: processId",
    "! add: module name",
    "! add: traceBit/traceLevel",
    "! add: hostname",
    "! add: stackpointer",
    "?",
    "?",
    "! datasink: file",
    "! datasink: traceView",
    "! datasink: IDE",
    "! datasink: stdout of vntrcsvc",
    "?",
    "?",
    "VnTrc settings interface",
    "! remove tracefile (datasink)",
    "! trace server terminate",
    "! trace server error",
};

// Indexed by bit number in step with kOwnBitNames: entry 8 describes "! add: file/linenumber". The
// "?" bits need their empty entries, or every later description would move to the wrong bit.
// Parentheses mark one text built from several literals.
const char* const kOwnBitDescriptions[VnTrcCondition::kBitCount] = {
    "Central control possibility, switches off all enabled traces",
    "Enables tracing of important error (errors which induce hmi being deficient)",
    "Only trace outputs of the below specified thread are accumulated",
    "Only trace outputs of the below specified process are accumulated",
    ("if set: the TAO logging level is raised to 100 at next traceoutput, if not set the TAO "
     "debugging level is left unchanged, on change of this bit the TAO logging level is set to 0 "
     "at next traceoutput"),
    "picks ACE logging messages. Use your .conf file to configure ACE logging.",
    "picks Qt messages issued by qWarning, qFatal, qDebug, ...",
    "",
    "Filename and the linenumber of the trace statement are appended to each trace output",
    "A timestamp is output with each trace statement",
    "The threadId is output with each trace statement",
    "The processId is output with each trace statement",
    "The name of the module is output with each trace statement",
    "The traceBit number and the traceLevel is output with each trace statement",
    "The TCPIP local host name is output with each trace statement",
    "The stackpointer is output with each trace statement",
    "",
    "",
    "File output is enabled. The size of the trace output files is limited by settings",
    "A window showing the latest lines of the trace is opened",
    "The trace output is directed into the IDE",
    "Traces are output through \"standard output\" of vntrcsvc (e.g. for ssh redirection)",
    "",
    "",
    "",
    "removes/empties the file datasink",
    "causes the trace server process to exit",
    ("indicates a trace output problem in the trace server. A reset will cause a retry in the "
     "server."),
};

// Gives the own module the Accessor form that cached infos expect, so it is tested through the
// same path as other modules.
VnTrc* ownModuleAccessor()
{
    return VnTrcInternal::ownModuleObj();
}

// The library's own cached info: all bits on and level field 7 until it is filled.
unsigned g_ownInitialBits = 0x7FFFFFFF;
unsigned g_ownInitialCommon = 0;
// The null filter pointer marks the info as not yet filled. accurateIf then goes through
// firstEvaluation, which replaces both start words with the live ones.
VnTrcCachedInfo_ g_ownCachedInfo = { &g_ownInitialBits, &g_ownInitialCommon, nullptr };

// Filter tests shared by both accurate forms, after the first evaluation.
bool filtersPass(VnTrcCachedInfo_& info)
{
    const unsigned f = VnAtomic::load(*VnAtomic::load(info.puCommonBits));
    if ((f & (VnTrcFlag::FilterThread | VnTrcFlag::FilterProcess)) == 0)
        return true;
    // Both filters compare against this single word, so with both bits set a statement passes only
    // if its process id and its thread id each equal it.
    const unsigned id = VnAtomic::load(*VnAtomic::load(info.puFilterId));
    if ((f & VnTrcFlag::FilterProcess) && VnTrc_::g_uPid != id)
        return false;
    if ((f & VnTrcFlag::FilterThread) && id != VnPlatform::threadId())
        return false;
    return true;
}

// Fills the info, then repeats the whole condition, because the caller's fast test saw only the
// start words. With bits 0x6 and a module word containing only 0x2 of them, the "any" form passes
// and the "all" form fails.
bool firstEvaluation(
    VnTrcCachedInfo_& info, VnTrc::Accessor accessor, unsigned levelWord, unsigned bits, bool any)
{
    VnTrcPrivate::initCachedInfo(info, accessor);
    const unsigned c = VnAtomic::load(*VnAtomic::load(info.puBits));
    const bool bitsOn = any ? (c & bits) != 0 : (c & bits) == bits;
    // The level field lies above the module bits, so comparing whole words compares levels first:
    // 0x20000002 fails against a levelWord of 0x30000000, 0x30000002 passes. Bit 0 of the common
    // flags overrides everything.
    return bitsOn && !(VnAtomic::load(*VnAtomic::load(info.puCommonBits)) & 1u) && c >= levelWord;
}

} // namespace

// Keeps both pointers without copying what they point to, so the name and the bits word must
// outlive the object.
VnTrc::VnTrc(const char* moduleName, unsigned* bitsWord)
    : pcModuleName(moduleName)
    , puBits(bitsWord)
{
}

VnTrc::~VnTrc() = default;

// Copies the pointers, not the bits: afterwards both objects read and change the same module word.
VnTrc& VnTrc::operator=(const VnTrc& other)
{
    pcModuleName = other.pcModuleName;
    puBits = other.puBits;
    return *this;
}

bool VnTrc::ok() const
{
    return VnTrcInternal::validObject(this);
}

const char* VnTrc::moduleName()
{
    return pcModuleName;
}

// An invalid object yields the null word instead of a failure, so the result alone does not tell
// the two apart; ok() does.
unsigned& VnTrc::bits()
{
    return VnTrcInternal::validObject(this) ? *puBits : VnTrcInternal::nullWord();
}

unsigned& VnTrc::commonBits()
{
    return VnTrcInternal::commonFlagsWord();
}

unsigned& VnTrc::serverBits()
{
    return VnTrcInternal::attached() ? VnTrc_::g_pTrace->uServerBits : VnTrcInternal::nullWord();
}

unsigned& VnTrc::filterId()
{
    return VnTrcInternal::attached() ? VnTrc_::g_pTrace->uFilterId : VnTrcInternal::nullWord();
}

int VnTrc::shmSize()
{
    return VnTrcInternal::attached() ? VnAtomic::load(VnTrc_::g_pTrace->iShmSize) : 0;
}

bool VnTrc::threadMatch(unsigned threadId)
{
    return threadId == VnPlatform::threadId();
}

// Tells whether some module has tracing switched on. Bit 0 in the first record's word means
// tracing is off for all and ends the search at once, as does an empty table.
bool VnTrc::active()
{
    if (!VnTrcInternal::attached())
        return false;
    unsigned* bitsWord = nullptr;
    char* name = getFirstModule(&bitsWord);
    if (!name || VnAtomic::loadAcquire(*name) == 0 || (VnAtomic::load(*bitsWord) & 1u))
        return false;
    // An empty name ends the table. A module counts when its word shares a bit with the word two
    // places further on: 0x30000002 and 0x2 match, 0x30000002 and 0x4 do not.
    while (VnAtomic::loadAcquire(*name) != 0) {
        if (VnAtomic::load(bitsWord[0]) & VnAtomic::load(bitsWord[2]))
            return true;
        name = getNextModule(name, &bitsWord);
    }
    return false;
}

// Only hands out the function; the module is registered when the accessor is first called, not
// here.
VnTrc::Accessor VnTrc::vnTrcObj()
{
    return &ownModuleAccessor;
}

// Points a cached info at the live words. The filter pointer must be stored last and with release:
// the accurate tests load it with acquire and take non-null as proof that the other two pointers
// are set.
void VnTrc::initCachedInfo(VnTrcCachedInfo_& info, Accessor accessor)
{
    VnTrc* p = accessor ? accessor() : nullptr;
    if (!p) {
        // Without an object all three pointers lead to a zero word, so a condition that asks for
        // any bit fails. The info still counts as filled, and the accurate tests do not call the
        // accessor again.
        VnAtomic::store(g_noObjectWord, 0u);
        VnAtomic::store(info.puBits, &g_noObjectWord);
        VnAtomic::store(info.puCommonBits, &g_noObjectWord);
        VnAtomic::storeRelease(info.puFilterId, &g_noObjectWord);
        return;
    }
    const bool attached = VnTrcInternal::attached();
    VnAtomic::store(
        info.puCommonBits, attached ? VnTrc_::g_puTrcFlags : &VnTrcInternal::nullWord());
    VnAtomic::store(
        info.puBits, VnTrcInternal::validObject(p) ? p->puBits : &VnTrcInternal::nullWord());
    VnAtomic::storeRelease(
        info.puFilterId, attached ? &VnTrc_::g_pTrace->uFilterId : &VnTrcInternal::nullWord());
}

// Expects that the caller's fast test has already passed. Once the info is filled, that test has
// read the live words, so only the filters remain to be checked; the first call must evaluate bits
// and level again.
bool VnTrc::accurateIf(unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, Accessor accessor)
{
    if (VnAtomic::loadAcquire(info.puFilterId) == nullptr
        && !firstEvaluation(info, accessor, levelWord, bits, false))
        return false;
    return filtersPass(info);
}

// Differs from accurateIf only in the first evaluation, where one matching bit is enough.
bool VnTrc::accurateIfAny(
    unsigned levelWord, unsigned bits, VnTrcCachedInfo_& info, Accessor accessor)
{
    if (VnAtomic::loadAcquire(info.puFilterId) == nullptr
        && !firstEvaluation(info, accessor, levelWord, bits, true))
        return false;
    return filtersPass(info);
}

VnTrc* VnTrcInternal::g_ownModuleHandle = nullptr;

// Registers the module on first use. init receives the handle's address, hence the second load; if
// the handle is still null, the next call tries again. An invalid handle is returned as null,
// which initCachedInfo turns into the zero word.
VnTrc* VnTrcInternal::ownModuleObj()
{
    VnTrc* h = VnAtomic::loadAcquire(g_ownModuleHandle);
    if (h == nullptr) {
        VnTrcPrivate::init("VNTrc", const_cast<const char**>(kOwnBitNames),
            const_cast<const char**>(kOwnBitDescriptions), &g_ownModuleHandle, kOwnBitSetWord,
            kOwnBitSetWord);
        h = VnAtomic::loadAcquire(g_ownModuleHandle);
    }
    return validObject(h) ? h : nullptr;
}

// The order matters: the fast test rejects most cheaply and is the precondition of accurateIf,
// which does not recheck bits and level on a filled info.
bool VnTrcInternal::isTraceOn(unsigned levelWord, unsigned bits)
{
    return VnTrcPoint_::fastAll(g_ownCachedInfo, levelWord, bits)
        && VnTrcPrivate::accurateIf(levelWord, bits, g_ownCachedInfo, &ownModuleAccessor);
}
