// Whether this test build runs under ThreadSanitizer. The ThreadSanitizer
// run takes the test programs labelled "threads" (tests/CMakeLists.txt); a
// case that cannot run there, or whose threading smaller cases already cover
// at a tenth of the cost, skips itself and says why.
#ifndef QVEK2_TESTS_SANITIZER_BUILD_H
#define QVEK2_TESTS_SANITIZER_BUILD_H

namespace qvek2_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Any sanitizer: the heaviest tables take a smaller slice of their cases
// there, since the Release run takes all of them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = kThreadSanitizer;
#endif
#else
inline constexpr bool kSanitizerBuild = kThreadSanitizer;
#endif

}  // namespace qvek2_test

#endif
