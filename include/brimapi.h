/*
 * brimapi.h - public interface of QUIL_BRIMAPI64.DLL.
 *
 * A message-level channel to a mobile device attached to the PC: open a
 * handle on a device, send request records and read the reply in the same
 * record, receive device indications on a library thread through callbacks
 * or notification objects.
 *
 * Valid as C (C11) and as C++. All functions use the standard calling
 * convention and return a BRIMAPI_RESULT: bit 31 set means failure, every
 * value with bit 31 clear counts as success.
 */
#ifndef BRIMAPI_H
#define BRIMAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define BRIMAPI_CALL __stdcall
#else
#define BRIMAPI_CALL
#endif

#if defined(BRIMAPI_BUILDING_LIBRARY) || defined(BRIMAPI_STATIC)
#define BRIMAPI_API
#else
#define BRIMAPI_API __declspec(dllimport)
#endif

#ifdef __cplusplus
#define BRIMAPI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define BRIMAPI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef uint32_t BRIMAPI_RESULT;
typedef void *BRIMAPI_HANDLE;

#define BRIMAPI_FAILED(r) ((((BRIMAPI_RESULT)(r)) & 0x80000000u) != 0)
#define BRIMAPI_SUCCEEDED(r) (!BRIMAPI_FAILED(r))

/* ---- Interface version and registration actions ---------------------- */

#define BRIMAPI_VERSION 10u

#define BRIMAPI_NTF_REGISTER 0x10u
#define BRIMAPI_NTF_UNREGISTER 0x20u

/* Kinds passed to a BRIMAPI_NotifyCallback. */
#define BRIMAPI_NTF_MESSAGE 1u       /* record: the converted indication */
#define BRIMAPI_NTF_SERVICE_EVENT 2u /* record: NULL */

/* Message id of the service-event record handed to IBrimNotify objects. */
#define BRIMAPI_SERVICE_EVENT_ID 2u

/* Media codes of BRIMAPI_OpenHandle. */
#define BRIMAPI_MEDIA_ANY 1u
#define BRIMAPI_MEDIA_2 2u
#define BRIMAPI_MEDIA_4 4u
#define BRIMAPI_MEDIA_8 8u
#define BRIMAPI_MEDIA_16 16u

/* ---- Result codes ------------------------------------------------------ */

#define BRIMAPI_S_OK ((BRIMAPI_RESULT)0x00000000u)
#define BRIMAPI_E_SERVICE_NOT_AVAILABLE ((BRIMAPI_RESULT)0x80100002u)
#define BRIMAPI_E_NOT_INITIALIZED ((BRIMAPI_RESULT)0x80100004u)
#define BRIMAPI_E_VERSION_NOT_SUPPORTED ((BRIMAPI_RESULT)0x80100005u)
#define BRIMAPI_E_UNEXPECTED ((BRIMAPI_RESULT)0x80100010u)
#define BRIMAPI_E_NOT_ACCEPTED ((BRIMAPI_RESULT)0x80100011u)
#define BRIMAPI_E_INVALID_POINTER ((BRIMAPI_RESULT)0x80100012u)
#define BRIMAPI_E_INVALID_PARAMETER ((BRIMAPI_RESULT)0x80100013u)
#define BRIMAPI_E_INVALID_HANDLE ((BRIMAPI_RESULT)0x80100014u)
#define BRIMAPI_E_OUT_OF_MEMORY ((BRIMAPI_RESULT)0x80100015u)
#define BRIMAPI_E_API_22 ((BRIMAPI_RESULT)0x80100022u)
#define BRIMAPI_E_DEVICE_NOT_SUPPORTED ((BRIMAPI_RESULT)0x80100023u)
#define BRIMAPI_E_NO_SERVICE_INTERFACE ((BRIMAPI_RESULT)0x80100025u)
#define BRIMAPI_E_REPLY_ERROR ((BRIMAPI_RESULT)0x80100026u)
#define BRIMAPI_E_DM_LIBRARY_NOT_FOUND ((BRIMAPI_RESULT)0x80100100u)
#define BRIMAPI_E_DM_FUNCTION_NOT_FOUND ((BRIMAPI_RESULT)0x80100101u)
#define BRIMAPI_E_SERVICE_00 ((BRIMAPI_RESULT)0x80200000u)
#define BRIMAPI_E_NOT_CONNECTED ((BRIMAPI_RESULT)0x80200001u)
#define BRIMAPI_E_SERVICE_02 ((BRIMAPI_RESULT)0x80200002u)
#define BRIMAPI_E_SERVICE_03 ((BRIMAPI_RESULT)0x80200003u)
#define BRIMAPI_E_SERVICE_05 ((BRIMAPI_RESULT)0x80200005u)
#define BRIMAPI_E_SERVICE_06 ((BRIMAPI_RESULT)0x80200006u)
#define BRIMAPI_E_SERVICE_07 ((BRIMAPI_RESULT)0x80200007u)
#define BRIMAPI_E_SERVICE_08 ((BRIMAPI_RESULT)0x80200008u)
#define BRIMAPI_E_SERVICE_09 ((BRIMAPI_RESULT)0x80200009u)
#define BRIMAPI_E_SERVICE_0E ((BRIMAPI_RESULT)0x8020000Eu)
#define BRIMAPI_E_DATA_00 ((BRIMAPI_RESULT)0x80300000u)

/* ---- Records and receivers --------------------------------------------- */

/* The first 8 bytes of every native record. The id is
 * (resource << 8) | message number. */
typedef struct RecordHeader {
    uint32_t size; /* size of the whole record in bytes */
    uint32_t id;   /* message id */
} RecordHeader;
BRIMAPI_STATIC_ASSERT(sizeof(RecordHeader) == 8, "RecordHeader size");
BRIMAPI_STATIC_ASSERT(offsetof(RecordHeader, size) == 0, "RecordHeader.size");
BRIMAPI_STATIC_ASSERT(offsetof(RecordHeader, id) == 4, "RecordHeader.id");

/* Called on the handle's notification thread. kind BRIMAPI_NTF_MESSAGE
 * passes the indication record, BRIMAPI_NTF_SERVICE_EVENT passes NULL. The
 * record belongs to the library: read it during the call, do not keep or
 * free it. */
typedef void(BRIMAPI_CALL *BRIMAPI_NotifyCallback)(BRIMAPI_HANDLE handle, uint32_t kind,
                                                   RecordHeader *record);

/* A notification object of the application. It is not a COM object: the
 * library stores its address and calls the two slots of its table directly,
 * objects before callbacks. NotifyServiceEvent receives an 8-byte record
 * with id BRIMAPI_SERVICE_EVENT_ID and size field 0.
 *
 * In C++ a class whose only virtual functions are, in this order,
 * Notify(RecordHeader*) and NotifyServiceEvent(RecordHeader*) (declared
 * __stdcall, no virtual destructor) has this layout. */
typedef struct IBrimNotify IBrimNotify;
typedef struct IBrimNotifyVtbl {
    void(BRIMAPI_CALL *Notify)(IBrimNotify *self, RecordHeader *record);
    void(BRIMAPI_CALL *NotifyServiceEvent)(IBrimNotify *self, RecordHeader *record);
} IBrimNotifyVtbl;
struct IBrimNotify {
    const IBrimNotifyVtbl *lpVtbl;
};

/* BRIMAPI_RECORDS_BEGIN: the native record layouts. */
#include "brimapi_records.h"
/* BRIMAPI_RECORDS_END */

/* ---- Exported functions ------------------------------------------------ */

BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Initialize(uint32_t version);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_Terminate(void);
BRIMAPI_API uint32_t BRIMAPI_CALL BRIMAPI_GetAPIVersion(void);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_OpenHandle(const wchar_t *deviceId, uint32_t *media,
                                                           BRIMAPI_HANDLE *handle);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_CloseHandle(BRIMAPI_HANDLE handle);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_SendMessage(BRIMAPI_HANDLE handle, void *record,
                                                            uint32_t option);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_FreeMessage(BRIMAPI_HANDLE handle, void *record);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotification(BRIMAPI_HANDLE handle,
                                                                     uint32_t action,
                                                                     uint32_t messageId);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationCB(BRIMAPI_HANDLE handle,
                                                                       uint32_t action,
                                                                       BRIMAPI_NotifyCallback callback);
BRIMAPI_API BRIMAPI_RESULT BRIMAPI_CALL BRIMAPI_RegisterNotificationIF(BRIMAPI_HANDLE handle,
                                                                       uint32_t action,
                                                                       IBrimNotify *object);

#ifdef __cplusplus
}
#endif

#endif /* BRIMAPI_H */
