// Linux back end, internal to the minidump writer: the records of the minidump ("MDMP") file
// for x86_64 Linux, packed and little-endian as the file holds them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvrel::platform::md {

// Fixes the byte layout of the dump, so that a struct can go to the file as it stands. A Header
// leads to an array of Directory entries, and each entry gives a stream's type and the Location of
// its data; records inside a stream refer to contexts, names and memory in the same way, by file
// offset and not by pointer. Packing keeps padding out of the records, and the assertions hold the
// sizes that readers expect.
constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kHandleDataStream = 12;
constexpr uint32_t kUnloadedModuleListStream = 14;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kMemoryInfoListStream = 16;
constexpr uint32_t kThreadInfoListStream = 17;
// These four lie outside the range of the standard stream numbers. Dump fills each with a raw copy
// of one /proc/self file.
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxAuxvStream = 0x47670008;
constexpr uint32_t kLinuxMapsStream = 0x47670009;

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;

constexpr uint32_t kContextAmd64 = 0x00100000;
// Each group carries the architecture bit, so groups combine with a plain OR: control and integer
// together give 0x00100003.
constexpr uint32_t kContextControl = kContextAmd64 | 0x1;        // rip, rsp, rbp, eflags, cs, ss
constexpr uint32_t kContextInteger = kContextAmd64 | 0x2;        // the general registers
constexpr uint32_t kContextSegments = kContextAmd64 | 0x4;       // ds, es, fs, gs
constexpr uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;  // the FXSAVE area and mxcsr

// Little-endian storage puts the bytes 4c 45 70 42 in the file, the reverse of how the number
// reads.
constexpr uint32_t kCodeViewElfBuildId = 0x4270454c;  // "BpEL", then the GNU build id

// A bit of MiscInfo::flags1 that marks processId as filled; it says nothing about the time fields.
constexpr uint32_t kMiscProcessId = 0x1;

// Memory information: state, protection and type values of the Windows format.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemMapped = 0x40000;
constexpr uint32_t kMemImage = 0x1000000;
// Each value names a whole combination and is not built from read, write and execute bits:
// read-write is 0x04, read-write-execute is 0x40.
constexpr uint32_t kPageNoAccess = 0x01;
constexpr uint32_t kPageReadOnly = 0x02;
constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kPageExecute = 0x10;
constexpr uint32_t kPageExecuteRead = 0x20;
constexpr uint32_t kPageExecuteReadWrite = 0x40;

constexpr uint32_t kThreadInfoInvalidContext = 0x10;  // a thread whose registers are not held

#pragma pack(push, 1)

// rva counts from the start of the file. It has 32 bits, so data reached through a Location must
// start below 4 GiB.
struct Location {
  uint32_t dataSize;
  uint32_t rva;
};

// Dump writes this first with a streamCount of 0, and StreamDirectory raises the count after each
// entry it stores. A dump cut short therefore still counts only the entries that were written.
struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t streamDirectoryRva;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct Directory {
  uint32_t streamType;
  Location location;
};

struct MemoryDescriptor {
  uint64_t startOfMemoryRange;
  Location memory;
};

struct MemoryDescriptor64 {
  uint64_t startOfMemoryRange;
  uint64_t dataSize;
};

// The descriptors hold no offsets, so a reader adds up sizes: with baseRva 0x5000 and ranges of
// 0x1000 and 0x2000 bytes, a third range starts at 0x8000. Each range must therefore take up
// exactly its dataSize in the file.
struct Memory64ListHeader {
  uint64_t rangeCount;
  uint64_t baseRva;  // the ranges' bytes follow each other from here
};

struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  Location threadContext;
};

// The three words of vendorId hold the 12 characters of the cpuid vendor string.
struct CpuInfoX86 {
  uint32_t vendorId[3];
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved2;
  CpuInfoX86 cpu;
};

struct FixedFileInfo {
  uint32_t signature;
  uint32_t structVersion;
  uint32_t fileVersionHi;
  uint32_t fileVersionLo;
  uint32_t productVersionHi;
  uint32_t productVersionLo;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOs;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateHi;
  uint32_t fileDateLo;
};

// Shows why packing matters: reserved0 sits at offset 92, where natural alignment would move it to
// 96 and make the record 112 bytes long instead of 108.
struct Module {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;
  FixedFileInfo versionInfo;
  Location cvRecord;
  Location miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

// All 15 slots of exceptionInformation are stored; numberParameters says how many of them count.
struct ExceptionRecord {
  uint32_t exceptionCode;
  uint32_t exceptionFlags;
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[15];
};

struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  ExceptionRecord exceptionRecord;
  Location threadContext;
};

struct MiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// Registers up to r15 end at byte 248, then come rip, the 512-byte FXSAVE image at 256, and 464
// more bytes, for 1232 in all. contextFlags tells a reader which groups hold real values.
struct ContextAmd64 {
  uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fxsave[512];  // the FXSAVE64 image: x87 state, mxcsr, st0-7, xmm0-15
  Uint128 vectorRegister[26];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};

// Readers step through the list by the two stored sizes. entryCount has 64 bits here but 32 in the
// thread, handle and unloaded-module headers, so the headers cannot share one struct.
struct MemoryInfoListHeader {
  uint32_t sizeOfHeader;
  uint32_t sizeOfEntry;
  uint64_t entryCount;
};

struct MemoryInfo {
  uint64_t baseAddress;
  uint64_t allocationBase;
  uint32_t allocationProtect;
  uint32_t alignment1;
  uint64_t regionSize;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
  uint32_t alignment2;
};

struct ThreadInfoListHeader {
  uint32_t sizeOfHeader;
  uint32_t sizeOfEntry;
  uint32_t entryCount;
};

// The Unix epoch is 116444736000000000 in createTime's units, which has to be added when
// converting from Unix time.
struct ThreadInfo {
  uint32_t threadId;
  uint32_t dumpFlags;
  uint32_t dumpError;
  uint32_t exitStatus;
  uint64_t createTime;  // FILETIME: 100 ns units since 1601
  uint64_t exitTime;
  uint64_t kernelTime;  // 100 ns units
  uint64_t userTime;
  uint64_t startAddress;
  uint64_t affinity;
};

struct HandleDataHeader {
  uint32_t sizeOfHeader;
  uint32_t sizeOfDescriptor;
  uint32_t descriptorCount;
  uint32_t reserved;
};

// The name fields hold file offsets of strings, the kind of offset AppendString returns.
struct HandleDescriptor {
  uint64_t handle;
  uint32_t typeNameRva;
  uint32_t objectNameRva;
  uint32_t attributes;
  uint32_t grantedAccess;
  uint32_t handleCount;
  uint32_t pointerCount;
};

struct UnloadedModuleListHeader {
  uint32_t sizeOfHeader;
  uint32_t sizeOfEntry;
  uint32_t entryCount;
};

#pragma pack(pop)

// A field added, dropped or resized stops the build here instead of yielding dumps that readers
// misparse.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(MemoryDescriptor64) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rip) == 248);
static_assert(offsetof(ContextAmd64, fxsave) == 256);
static_assert(sizeof(MemoryInfo) == 48);
static_assert(sizeof(ThreadInfo) == 64);
static_assert(sizeof(HandleDescriptor) == 32);

// The size of a record as the file's 32-bit fields hold it.
template <typename T>
constexpr uint32_t SizeOf() {
  // Also serves as an offset: SizeOf<Header>() is 32, which Dump stores as streamDirectoryRva
  // because the directory follows the header directly.
  return static_cast<uint32_t>(sizeof(T));
}

}  // namespace zyvrel::platform::md
