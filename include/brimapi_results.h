/**
 * @file brimapi_results.h
 * @brief Names and one-line descriptions of the result codes of
 * QUIL_BRIMAPI64.DLL.
 * Header only: nothing here is exported by the DLL, so
 * it can be used with any version of the library.
 *
 *   BRIMAPI_ResultName(code)         "BRIMAPI_E_INVALID_HANDLE", or NULL
 *   BRIMAPI_ResultDescription(code)  one line of text, or NULL
 *   BRIMAPI_PlatformResultName(code) "REGDB_E_CLASSNOTREG" for the platform
 *                                    codes the library's components are
 *                                    known to return, or NULL
 *   BRIMAPI_FormatResult(code, buf, size)
 *       "0x80100014 BRIMAPI_E_INVALID_HANDLE: <description>" for a code of the
 *       library; for any other value its platform name (when it has one) and
 *       the system's message text (on Windows, FormatMessage), or
 *       "(no description)". Always NUL-terminates buf when size > 0 and
 *       returns buf.
 *
 * Valid as C and as C++. Thread-safe: no state.
 */
#ifndef BRIMAPI_RESULTS_H
#define BRIMAPI_RESULTS_H

#include <stdio.h>
#include <string.h>

#include "brimapi.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One result code of the public header: its value, name and description. */
typedef struct BRIMAPI_ResultInfo {
    BRIMAPI_RESULT code;     /**< the value */
    const char *name;        /**< the macro's name, e.g. "BRIMAPI_E_INVALID_HANDLE" */
    const char *description; /**< one line saying what the code means */
} BRIMAPI_ResultInfo;

/** @name Codes of a device service whose process is gone
 * Platform (COM) codes, not the library's: a call into a device service
 * whose process died reports one of them where the library passes the
 * service's code on (BRIMAPI_RegisterNotification, BRIMAPI_CloseHandle); a
 * send reports BRIMAPI_E_UNEXPECTED instead (a service code outside the
 * translation). The handle stays open until it is closed; close it and
 * open a new one once the service runs again.
 * @{ */
/** HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE): the service's process is gone (calls made after the death). */
#define BRIMAPI_SERVICE_GONE_UNAVAILABLE 0x800706BAu
/** HRESULT_FROM_WIN32(RPC_S_CALL_FAILED): the service's process died during the call. */
#define BRIMAPI_SERVICE_GONE_CALL_FAILED 0x800706BEu
/** RPC_E_DISCONNECTED: the service's objects were disconnected. */
#define BRIMAPI_SERVICE_GONE_DISCONNECTED 0x80010108u
/** @} */

/** Nonzero when the code is one that a device service whose process is
 * gone gives (BRIMAPI_SERVICE_GONE_UNAVAILABLE, _CALL_FAILED,
 * _DISCONNECTED, and the platform's other codes of a dead server). */
static inline int BRIMAPI_IsServiceGone(BRIMAPI_RESULT code) {
    return code == BRIMAPI_SERVICE_GONE_UNAVAILABLE || code == BRIMAPI_SERVICE_GONE_CALL_FAILED ||
           code == BRIMAPI_SERVICE_GONE_DISCONNECTED || code == 0x800706BFu /* RPC_S_CALL_FAILED_DNE */ ||
           code == 0x80010007u /* RPC_E_SERVER_DIED */ || code == 0x80010012u /* RPC_E_SERVER_DIED_DNE */;
}

/** @cond internal */
#define BRIMAPI_RESULT_ROW_(code, text) {code, #code, text}
/** @endcond */

/** Returns the table of every result code of the public header, and its
 * length through *count (when count is not NULL). Static data: never freed. */
static inline const BRIMAPI_ResultInfo *BRIMAPI_ResultTable(size_t *count) {
    static const BRIMAPI_ResultInfo table[] = {
        BRIMAPI_RESULT_ROW_(BRIMAPI_S_OK, "success"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_NOT_AVAILABLE,
                            "the device service could not be created or did not answer in time"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_INITIALIZED,
                            "the device-management library is not loaded, or the device service is not initialised"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_VERSION_NOT_SUPPORTED,
                            "the interface version asked for is not supported"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_UNEXPECTED,
                            "an unexpected failure inside the library (a fault, an allocation, an unknown service code)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_ACCEPTED, "the device did not accept the request"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_POINTER, "a pointer is null or unreadable"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_PARAMETER, "an argument or a record field is not valid"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_INVALID_HANDLE, "the handle is not open"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_OUT_OF_MEMORY, "an allocation failed"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_API_22, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DEVICE_NOT_SUPPORTED, "the device type is not supported"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NO_SERVICE_INTERFACE,
                            "no device service interface for the calling thread"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_REPLY_ERROR,
                            "the device replied with an error (see the record's status field)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DM_LIBRARY_NOT_FOUND,
                            "the device-management library could not be loaded"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DM_FUNCTION_NOT_FOUND,
                            "a function is missing from the device-management library"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_00, "the device service failed the call (its code 0x3604)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_NOT_CONNECTED, "no service connection, or the device is not known for the medium"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_02, "the device service failed the call (its code 0x360B)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_03, "the device service failed the call (its code 0x3603 or 0x3607)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_05, "the device service failed the call (its code 0x3606)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_06, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_07, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_08, "the device service failed the call (its code 0x3602 or 0x3605)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_09, "a device service code; at close it ends the unsubscriptions"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_SERVICE_0E, "the device service failed the call (its code 0x360E)"),
        BRIMAPI_RESULT_ROW_(BRIMAPI_E_DATA_00, "a list reply said that the device has no data"),
    };
    if (count) *count = sizeof table / sizeof table[0];
    return table;
}

#undef BRIMAPI_RESULT_ROW_

/** @cond internal */
static inline const BRIMAPI_ResultInfo *BRIMAPI_FindResult_(BRIMAPI_RESULT code) {
    size_t count = 0;
    const BRIMAPI_ResultInfo *table = BRIMAPI_ResultTable(&count);
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code) return &table[i];
    return NULL;
}
/** @endcond */

/** The code's name, e.g. "BRIMAPI_E_INVALID_HANDLE", or NULL for a value
 * that is not a code of the public header. */
static inline const char *BRIMAPI_ResultName(BRIMAPI_RESULT code) {
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    return info ? info->name : NULL;
}

/** One line saying what the code means, or NULL for a value that is not a
 * code of the public header. */
static inline const char *BRIMAPI_ResultDescription(BRIMAPI_RESULT code) {
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    return info ? info->description : NULL;
}

/** The name of a platform code that the device service, COM or the
 * device-management library are known to return through the library (they
 * reach the caller untranslated where the library passes them on, and in the
 * library's trace), e.g. "REGDB_E_CLASSNOTREG", or NULL. */
static inline const char *BRIMAPI_PlatformResultName(BRIMAPI_RESULT code) {
    static const struct {
        BRIMAPI_RESULT code;
        const char *name;
    } names[] = {
        {0x00000001u, "S_FALSE"},
        {0x80004001u, "E_NOTIMPL"},
        {0x80004002u, "E_NOINTERFACE"},
        {0x80004003u, "E_POINTER"},
        {0x80004004u, "E_ABORT"},
        {0x80004005u, "E_FAIL"},
        {0x8000FFFFu, "E_UNEXPECTED"},
        {0x80070005u, "E_ACCESSDENIED"},
        {0x80070006u, "E_HANDLE"},
        {0x8007000Eu, "E_OUTOFMEMORY"},
        {0x80070057u, "E_INVALIDARG"},
        {0x8007007Eu, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
        {0x80070490u, "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
        {0x800705B4u, "HRESULT_FROM_WIN32(ERROR_TIMEOUT)"},
        {0x800706BAu, "HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)"},
        {0x800706BEu, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)"},
        {0x800706BFu, "HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE)"},
        {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE"},
        {0x80040154u, "REGDB_E_CLASSNOTREG"},
        {0x80040200u, "CONNECT_E_NOCONNECTION"},
        {0x80040202u, "CONNECT_E_CANNOTCONNECT"},
        {0x800401F0u, "CO_E_NOTINITIALIZED"},
        {0x80080005u, "CO_E_SERVER_EXEC_FAILURE"},
        {0x80010106u, "RPC_E_CHANGED_MODE"},
        {0x80010108u, "RPC_E_DISCONNECTED"},
        {0x80010007u, "RPC_E_SERVER_DIED"},
        {0x80010012u, "RPC_E_SERVER_DIED_DNE"},
        {0x80020005u, "DISP_E_TYPEMISMATCH"},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (names[i].code == code) return names[i].name;
    return NULL;
}

/** Writes "0x%08X NAME: description" for the library's codes into buf; for
 * other values the platform name where there is one and the system's text of
 * the HRESULT, or "(no description)". Always NUL-terminates buf when
 * size > 0; returns buf. */
static inline char *BRIMAPI_FormatResult(BRIMAPI_RESULT code, char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    const BRIMAPI_ResultInfo *info = BRIMAPI_FindResult_(code);
    if (info) {
        snprintf(buf, size, "0x%08X %s: %s", (unsigned)code, info->name, info->description);
        return buf;
    }
    const char *platform = BRIMAPI_PlatformResultName(code);
    int used = platform ? snprintf(buf, size, "0x%08X %s: ", (unsigned)code, platform)
                        : snprintf(buf, size, "0x%08X ", (unsigned)code);
    if (used < 0 || (size_t)used >= size) return buf;
#if defined(_WIN32)
    {
        DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                       (DWORD)code, 0, buf + used, (DWORD)(size - (size_t)used), NULL);
        /* The system's text ends with a line break; one line is wanted. */
        while (written > 0 && (buf[used + written - 1] == '\n' || buf[used + written - 1] == '\r' ||
                               buf[used + written - 1] == ' ' || buf[used + written - 1] == '.'))
            buf[used + --written] = '\0';
        if (written > 0) return buf;
    }
#endif
    if (platform) {
        buf[used - 2] = '\0'; /* the name alone */
        return buf;
    }
    snprintf(buf + used, size - (size_t)used, "(no description)");
    return buf;
}

#ifdef __cplusplus
}
#endif

#endif /* BRIMAPI_RESULTS_H */
