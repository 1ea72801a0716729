/*
 * Gives the compiler enough of the Core Foundation C interface to type-check code that calls it:
 * scalar typedefs, reference types, two structs of callbacks and function prototypes without
 * bodies. The reference types point to structs that are named but not defined, so a string
 * reference cannot be passed where an array is expected, while each of them still converts to
 * CFTypeRef, a plain const void pointer. Since nothing here has a body, a caller compiles against
 * this header but needs definitions from elsewhere to link.
 */
#pragma once
// Declarations of the Core Foundation calls this project makes, written from
// Apple's documented signatures so the macOS sources can be compiled for
// their types here. Never shipped; not Apple's header.
#include <cstddef>
#include <cstdint>

extern "C" {
typedef const void* CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef std::uint32_t UInt32;
typedef std::int32_t SInt32;
typedef UInt32 CFStringEncoding;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFArray* CFArrayRef;
// Points to the same struct as CFArrayRef but without const, so a mutable array passes where a
// CFArrayRef is wanted, and the reverse needs a cast.
typedef struct __CFArray* CFMutableArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef struct __CFError* CFErrorRef;
typedef const struct __CFURL* CFURLRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef CFStringRef CFRunLoopMode;
typedef SInt32 CFRunLoopRunResult;
typedef CFIndex CFNumberType;
enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFNumberLongType = 10 };

struct CFArrayCallBacks {
  CFIndex version;
  const void* (*retain)(CFAllocatorRef, const void*);
  void (*release)(CFAllocatorRef, const void*);
  CFStringRef (*copyDescription)(const void*);
  Boolean (*equal)(const void*, const void*);
};
struct CFStreamClientContext {
  CFIndex version;
  void* info;
  void* (*retain)(void* info);
  void (*release)(void* info);
  CFStringRef (*copyDescription)(void* info);
};

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFTypeID CFGetTypeID(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding e);
CFIndex CFStringGetLength(CFStringRef s);
// The result leaves out the terminating NUL, so a buffer for CFStringGetCString needs one byte
// more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding e);
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding e);
CFStringRef CFStringCreateWithCString(CFAllocatorRef a, const char* s, CFStringEncoding e);
CFStringRef ombrelConstantString(const char* s);
// The empty literals on both sides join only with another string literal: CFSTR("a") becomes
// ombrelConstantString("" "a" ""), and CFSTR of a variable does not compile.
#define CFSTR(s) ombrelConstantString("" s "")

CFTypeID CFNumberGetTypeID(void);
// The pointer is untyped, so the compiler cannot check it: kCFNumberLongType needs the address of
// a long.
Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* value);

CFTypeID CFArrayGetTypeID(void);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef a, CFIndex capacity, const CFArrayCallBacks* cb);
void CFArrayAppendValue(CFMutableArrayRef a, const void* value);
CFIndex CFArrayGetCount(CFArrayRef a);
const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex i);

CFTypeID CFDictionaryGetTypeID(void);
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key);

CFDataRef CFDataCreate(CFAllocatorRef a, const UInt8* bytes, CFIndex length);

CFURLRef CFURLCreateWithBytes(CFAllocatorRef a, const UInt8* bytes, CFIndex length, CFStringEncoding e,
                              CFURLRef base);

CFRunLoopRef CFRunLoopGetCurrent(void);
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);
}
