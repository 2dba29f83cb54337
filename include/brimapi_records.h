/**
 * @file brimapi_records.h
 * @brief Native record layouts of the supported messages.
 *
 * Included by brimapi.h; not meant to be included on its own.
 *
 * Records are little-endian structures with natural alignment and 8-byte
 * pointers; each starts with a RecordHeader whose size field must hold the
 * record's size (sizeof) and whose id field the message id below. Strings are
 * BSTRs (BRIMAPI_BSTR), blocks hanging from a record live on the process heap.
 *
 * Request records belong to the caller and receive the reply in place;
 * BRIMAPI_FreeMessage releases what the library put into them. Indication
 * records belong to the library and are valid only during their delivery.
 * Fields not named in a record are not used.
 */
#ifndef BRIMAPI_RECORDS_H
#define BRIMAPI_RECORDS_H

typedef wchar_t *BRIMAPI_BSTR; /**< a BSTR of the system string allocator */

/* ---- Message ids: (resource << 8) | message number ------------------- */

#define BRIMAPI_MSG_0601 0x0601u /**< request, record BRIMAPI_Msg0601 */
#define BRIMAPI_MSG_06FE 0x06FEu /**< indication, record BRIMAPI_Msg06FE */
#define BRIMAPI_MSG_06FF 0x06FFu /**< indication, record BRIMAPI_Msg06FF */
#define BRIMAPI_MSG_0B01 0x0B01u /**< request, record BRIMAPI_Msg0B01 */
#define BRIMAPI_MSG_0BFD 0x0BFDu /**< indication, record BRIMAPI_Msg0BFD */
#define BRIMAPI_MSG_0BFE 0x0BFEu /**< indication, record BRIMAPI_Msg0BFE */
#define BRIMAPI_MSG_0BFF 0x0BFFu /**< indication, record BRIMAPI_Msg0BFF */
#define BRIMAPI_MSG_0C01 0x0C01u /**< request, record BRIMAPI_Msg0C01 */
#define BRIMAPI_MSG_0C02 0x0C02u /**< request, record BRIMAPI_Msg0C02 */
#define BRIMAPI_MSG_0401 0x0401u /**< request, record BRIMAPI_Msg0401 */
#define BRIMAPI_MSG_0402 0x0402u /**< request, record BRIMAPI_Msg0402 */
#define BRIMAPI_MSG_0403 0x0403u /**< request, record BRIMAPI_Msg0403 */
#define BRIMAPI_MSG_0404 0x0404u /**< request, record BRIMAPI_Msg0404 */
#define BRIMAPI_MSG_0405 0x0405u /**< request, record BRIMAPI_Msg0405 */
#define BRIMAPI_MSG_04FF 0x04FFu /**< indication, record BRIMAPI_Msg04FF */
#define BRIMAPI_MSG_04F7 0x04F7u /**< indication, record BRIMAPI_Msg04F7 */
#define BRIMAPI_MSG_04FA 0x04FAu /**< indication, record BRIMAPI_Msg04FA */
#define BRIMAPI_MSG_04FC 0x04FCu /**< indication, record BRIMAPI_Msg04FC */
#define BRIMAPI_MSG_04FD 0x04FDu /**< indication, record BRIMAPI_Msg04FD */
#define BRIMAPI_MSG_04FE 0x04FEu /**< indication, record BRIMAPI_Msg04FE */
#define BRIMAPI_MSG_1001 0x1001u /**< request, record BRIMAPI_Msg1001 */
#define BRIMAPI_MSG_1002 0x1002u /**< request, record BRIMAPI_Msg1002 */
#define BRIMAPI_MSG_10FF 0x10FFu /**< indication, record BRIMAPI_Msg10FF */

/* ---- Shared items ---------------------------------------------------- */

/** One string with its tags: the number of request 0x0401 and the items of
 * indications 0x04FA and 0x04FF. */
typedef struct TextItem {
    uint32_t size;                       /**< offset 0: 16 */
    uint16_t kind;                       /**< offset 4: 1 to 5 */
    uint8_t numberType;                  /**< offset 6: number type of the text; 0xFF where the kind has none */
    uint8_t detail;                      /**< offset 7: detail byte; 0xFF where the kind has none */
    BRIMAPI_BSTR text;                   /**< offset 8: null when the text is empty */
} TextItem;
BRIMAPI_STATIC_ASSERT(sizeof(TextItem) == 16, "TextItem size");
BRIMAPI_STATIC_ASSERT(offsetof(TextItem, size) == 0, "TextItem.size");
BRIMAPI_STATIC_ASSERT(offsetof(TextItem, kind) == 4, "TextItem.kind");
BRIMAPI_STATIC_ASSERT(offsetof(TextItem, numberType) == 6, "TextItem.numberType");
BRIMAPI_STATIC_ASSERT(offsetof(TextItem, detail) == 7, "TextItem.detail");
BRIMAPI_STATIC_ASSERT(offsetof(TextItem, text) == 8, "TextItem.text");

/** One entry of the list replies of 0x1001 and 0x1002 (bytes not named are zero). */
typedef struct ListEntry {
    uint32_t size;                       /**< offset 0: 64 */
    uint32_t firstNumber;                /**< offset 4 */
    uint8_t firstByte;                   /**< offset 8 */
    uint8_t secondByte;                  /**< offset 9 */
    uint32_t secondNumber;               /**< offset 12 */
    uint64_t thirdNumber;                /**< offset 16: a 32-bit wire value, zero-extended */
    uint64_t fourthNumber;               /**< offset 24: a 32-bit wire value, zero-extended */
    BRIMAPI_BSTR firstText;              /**< offset 32: null when empty */
    BRIMAPI_BSTR secondText;             /**< offset 40: null when empty */
    uint32_t partSize;                   /**< offset 48: 12: the size of the part at 48 to 59 */
    uint16_t partValue0;                 /**< offset 52 */
    uint8_t partValues[5];               /**< offset 54: part values 1 to 5 */
} ListEntry;
BRIMAPI_STATIC_ASSERT(sizeof(ListEntry) == 64, "ListEntry size");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, size) == 0, "ListEntry.size");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, firstNumber) == 4, "ListEntry.firstNumber");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, firstByte) == 8, "ListEntry.firstByte");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, secondByte) == 9, "ListEntry.secondByte");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, secondNumber) == 12, "ListEntry.secondNumber");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, thirdNumber) == 16, "ListEntry.thirdNumber");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, fourthNumber) == 24, "ListEntry.fourthNumber");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, firstText) == 32, "ListEntry.firstText");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, secondText) == 40, "ListEntry.secondText");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, partSize) == 48, "ListEntry.partSize");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, partValue0) == 52, "ListEntry.partValue0");
BRIMAPI_STATIC_ASSERT(offsetof(ListEntry, partValues) == 54, "ListEntry.partValues");

/* ---- Resource 0x04 ---------------------------------------------------- */

/** Request 0x0401: sends a number; the reply gives the reference back. The
 * TextItem (process heap) and its BSTR text are freed by BRIMAPI_FreeMessage. */
typedef struct BRIMAPI_Msg0401 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t option;                      /**< offset 8: request */
    TextItem *number;                    /**< offset 16: request: heap TextItem with a BSTR text */
    uint8_t reference;                   /**< offset 24: request and reply */
    uint16_t status;                     /**< offset 26: reply */
} BRIMAPI_Msg0401;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0401) == 32, "BRIMAPI_Msg0401 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0401, header) == 0, "BRIMAPI_Msg0401.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0401, option) == 8, "BRIMAPI_Msg0401.option");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0401, number) == 16, "BRIMAPI_Msg0401.number");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0401, reference) == 24, "BRIMAPI_Msg0401.reference");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0401, status) == 26, "BRIMAPI_Msg0401.status");

/** Request 0x0402. */
typedef struct BRIMAPI_Msg0402 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t reference;                   /**< offset 8: request and reply; 0 is sent as 1 */
    uint16_t status;                     /**< offset 10: reply */
} BRIMAPI_Msg0402;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0402) == 12, "BRIMAPI_Msg0402 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0402, header) == 0, "BRIMAPI_Msg0402.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0402, reference) == 8, "BRIMAPI_Msg0402.reference");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0402, status) == 10, "BRIMAPI_Msg0402.status");

/** Request 0x0403. */
typedef struct BRIMAPI_Msg0403 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t reference;                   /**< offset 8: request and reply; 0 is sent as 1 */
    uint16_t status;                     /**< offset 10: reply */
} BRIMAPI_Msg0403;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0403) == 12, "BRIMAPI_Msg0403 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0403, header) == 0, "BRIMAPI_Msg0403.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0403, reference) == 8, "BRIMAPI_Msg0403.reference");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0403, status) == 10, "BRIMAPI_Msg0403.status");

/** Request 0x0404. */
typedef struct BRIMAPI_Msg0404 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t reference;                   /**< offset 8: request and reply */
    uint8_t option;                      /**< offset 9: request */
    uint16_t status;                     /**< offset 10: reply */
} BRIMAPI_Msg0404;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0404) == 12, "BRIMAPI_Msg0404 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0404, header) == 0, "BRIMAPI_Msg0404.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0404, reference) == 8, "BRIMAPI_Msg0404.reference");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0404, option) == 9, "BRIMAPI_Msg0404.option");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0404, status) == 10, "BRIMAPI_Msg0404.status");

/** Request 0x0405: asks for the device's number. The number string belongs to
 * the caller once the reply is in (SysFreeString); BRIMAPI_FreeMessage leaves it. */
typedef struct BRIMAPI_Msg0405 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t infoBytes[6];                /**< offset 8: reply; infoBytes[4] is the number type */
    BRIMAPI_BSTR number;                 /**< offset 16: reply */
    uint16_t status;                     /**< offset 24: reply */
} BRIMAPI_Msg0405;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0405) == 32, "BRIMAPI_Msg0405 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0405, header) == 0, "BRIMAPI_Msg0405.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0405, infoBytes) == 8, "BRIMAPI_Msg0405.infoBytes");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0405, number) == 16, "BRIMAPI_Msg0405.number");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0405, status) == 24, "BRIMAPI_Msg0405.status");

/** Indication 0x04F7: the header alone. */
typedef struct BRIMAPI_Msg04F7 {
    RecordHeader header;                 /**< offset 0: size and message id */
} BRIMAPI_Msg04F7;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04F7) == 8, "BRIMAPI_Msg04F7 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04F7, header) == 0, "BRIMAPI_Msg04F7.header");

/** Indication 0x04FA. The item array and its texts belong to the library. */
typedef struct BRIMAPI_Msg04FA {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint32_t infoSize;                   /**< offset 8: stays 0 in this record */
    uint8_t infoBytes[4];                /**< offset 12: [0], [1]: info bytes; [2], [3]: 0xFF once the info arrived */
    uint16_t itemCount;                  /**< offset 16 */
    TextItem *items;                     /**< offset 24: itemCount items */
    uint16_t status;                     /**< offset 32 */
} BRIMAPI_Msg04FA;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04FA) == 40, "BRIMAPI_Msg04FA size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, header) == 0, "BRIMAPI_Msg04FA.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, infoSize) == 8, "BRIMAPI_Msg04FA.infoSize");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, infoBytes) == 12, "BRIMAPI_Msg04FA.infoBytes");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, itemCount) == 16, "BRIMAPI_Msg04FA.itemCount");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, items) == 24, "BRIMAPI_Msg04FA.items");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FA, status) == 32, "BRIMAPI_Msg04FA.status");

/** Indication 0x04FC. */
typedef struct BRIMAPI_Msg04FC {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t value;                       /**< offset 8 */
    uint16_t status;                     /**< offset 10: always 0 */
} BRIMAPI_Msg04FC;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04FC) == 12, "BRIMAPI_Msg04FC size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FC, header) == 0, "BRIMAPI_Msg04FC.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FC, value) == 8, "BRIMAPI_Msg04FC.value");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FC, status) == 10, "BRIMAPI_Msg04FC.status");

/** Indication 0x04FD. */
typedef struct BRIMAPI_Msg04FD {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t value;                       /**< offset 8 */
    uint16_t status;                     /**< offset 10 */
} BRIMAPI_Msg04FD;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04FD) == 12, "BRIMAPI_Msg04FD size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FD, header) == 0, "BRIMAPI_Msg04FD.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FD, value) == 8, "BRIMAPI_Msg04FD.value");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FD, status) == 10, "BRIMAPI_Msg04FD.status");

/** Indication 0x04FE. */
typedef struct BRIMAPI_Msg04FE {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t values[2];                   /**< offset 8 */
    uint16_t status;                     /**< offset 10 */
} BRIMAPI_Msg04FE;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04FE) == 12, "BRIMAPI_Msg04FE size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FE, header) == 0, "BRIMAPI_Msg04FE.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FE, values) == 8, "BRIMAPI_Msg04FE.values");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FE, status) == 10, "BRIMAPI_Msg04FE.status");

/** Indication 0x04FF. The item array and its texts belong to the library. */
typedef struct BRIMAPI_Msg04FF {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint32_t infoSize;                   /**< offset 8: 8 once the four info bytes arrived */
    uint8_t infoBytes[4];                /**< offset 12 */
    uint16_t itemCount;                  /**< offset 16 */
    TextItem *items;                     /**< offset 24: itemCount items */
    uint16_t status;                     /**< offset 32 */
} BRIMAPI_Msg04FF;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg04FF) == 40, "BRIMAPI_Msg04FF size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, header) == 0, "BRIMAPI_Msg04FF.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, infoSize) == 8, "BRIMAPI_Msg04FF.infoSize");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, infoBytes) == 12, "BRIMAPI_Msg04FF.infoBytes");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, itemCount) == 16, "BRIMAPI_Msg04FF.itemCount");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, items) == 24, "BRIMAPI_Msg04FF.items");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg04FF, status) == 32, "BRIMAPI_Msg04FF.status");

/* ---- Resource 0x06 ---------------------------------------------------- */

/** Request 0x0601. */
typedef struct BRIMAPI_Msg0601 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t requestValue;                /**< offset 8: request */
    uint16_t firstReplyValue;            /**< offset 10: reply */
    uint16_t secondReplyValue;           /**< offset 12: reply */
} BRIMAPI_Msg0601;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0601) == 16, "BRIMAPI_Msg0601 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0601, header) == 0, "BRIMAPI_Msg0601.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0601, requestValue) == 8, "BRIMAPI_Msg0601.requestValue");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0601, firstReplyValue) == 10, "BRIMAPI_Msg0601.firstReplyValue");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0601, secondReplyValue) == 12, "BRIMAPI_Msg0601.secondReplyValue");

/** Indication 0x06FE: the header alone. */
typedef struct BRIMAPI_Msg06FE {
    RecordHeader header;                 /**< offset 0: size and message id */
} BRIMAPI_Msg06FE;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg06FE) == 8, "BRIMAPI_Msg06FE size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg06FE, header) == 0, "BRIMAPI_Msg06FE.header");

/** Indication 0x06FF. */
typedef struct BRIMAPI_Msg06FF {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t firstValue;                  /**< offset 8 */
    uint8_t secondValue;                 /**< offset 9 */
    uint32_t thirdValue;                 /**< offset 12 */
} BRIMAPI_Msg06FF;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg06FF) == 16, "BRIMAPI_Msg06FF size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg06FF, header) == 0, "BRIMAPI_Msg06FF.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg06FF, firstValue) == 8, "BRIMAPI_Msg06FF.firstValue");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg06FF, secondValue) == 9, "BRIMAPI_Msg06FF.secondValue");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg06FF, thirdValue) == 12, "BRIMAPI_Msg06FF.thirdValue");

/* ---- Resource 0x0B ---------------------------------------------------- */

/** Indication 0x0BFD; also the value block of 0x0B01 kind 6 (id 0). */
typedef struct BRIMAPI_Msg0BFD {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t firstValue;                  /**< offset 8 */
    uint8_t secondValue;                 /**< offset 9 */
} BRIMAPI_Msg0BFD;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0BFD) == 12, "BRIMAPI_Msg0BFD size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFD, header) == 0, "BRIMAPI_Msg0BFD.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFD, firstValue) == 8, "BRIMAPI_Msg0BFD.firstValue");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFD, secondValue) == 9, "BRIMAPI_Msg0BFD.secondValue");

/** Indication 0x0BFE; also the value block of 0x0B01 kind 7 (id 0). */
typedef struct BRIMAPI_Msg0BFE {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t value;                       /**< offset 8 */
} BRIMAPI_Msg0BFE;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0BFE) == 12, "BRIMAPI_Msg0BFE size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFE, header) == 0, "BRIMAPI_Msg0BFE.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFE, value) == 8, "BRIMAPI_Msg0BFE.value");

/** Indication 0x0BFF; also the value block of 0x0B01 kinds 8 and 9 (id 0). */
typedef struct BRIMAPI_Msg0BFF {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint16_t values[3];                  /**< offset 8 */
    BRIMAPI_BSTR text;                   /**< offset 16: null when the text is empty */
} BRIMAPI_Msg0BFF;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0BFF) == 24, "BRIMAPI_Msg0BFF size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFF, header) == 0, "BRIMAPI_Msg0BFF.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFF, values) == 8, "BRIMAPI_Msg0BFF.values");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0BFF, text) == 16, "BRIMAPI_Msg0BFF.text");

/* Value blocks of request 0x0B01, by the kind in the record (all on the
 * process heap, wiped when freed):
 *   1, 3, 4  BRIMAPI_BSTR text
 *   2        BRIMAPI_B01_ByteBlock
 *   5        BRIMAPI_B01_WordsBlock
 *   6        BRIMAPI_B01_PairBlock   (layout of record 0x0BFD, id 0)
 *   7        BRIMAPI_B01_ByteValueBlock (layout of record 0x0BFE, id 0)
 *   8, 9     BRIMAPI_B01_TextBlock   (layout of record 0x0BFF, id 0)
 * Any other kind: the value is not one of the library's. */

/** Value of 0x0B01 kind 2: a counted byte block. */
typedef struct BRIMAPI_B01_ByteBlock {
    uint32_t size;                       /**< offset 0: 16 */
    uint8_t count;                       /**< offset 4 */
    uint8_t *bytes;                      /**< offset 8: count bytes; null when count is 0 */
} BRIMAPI_B01_ByteBlock;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_B01_ByteBlock) == 16, "BRIMAPI_B01_ByteBlock size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_ByteBlock, size) == 0, "BRIMAPI_B01_ByteBlock.size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_ByteBlock, count) == 4, "BRIMAPI_B01_ByteBlock.count");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_ByteBlock, bytes) == 8, "BRIMAPI_B01_ByteBlock.bytes");

/** Value of 0x0B01 kind 5: four words and a counted byte block. */
typedef struct BRIMAPI_B01_WordsBlock {
    uint32_t size;                       /**< offset 0: 24 */
    uint16_t words[4];                   /**< offset 4 */
    uint16_t count;                      /**< offset 12 */
    uint8_t *bytes;                      /**< offset 16: count bytes; null when count is 0 */
} BRIMAPI_B01_WordsBlock;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_B01_WordsBlock) == 24, "BRIMAPI_B01_WordsBlock size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_WordsBlock, size) == 0, "BRIMAPI_B01_WordsBlock.size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_WordsBlock, words) == 4, "BRIMAPI_B01_WordsBlock.words");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_WordsBlock, count) == 12, "BRIMAPI_B01_WordsBlock.count");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_B01_WordsBlock, bytes) == 16, "BRIMAPI_B01_WordsBlock.bytes");

typedef BRIMAPI_Msg0BFD BRIMAPI_B01_PairBlock; /**< a value block of 0x0B01: the layout of BRIMAPI_Msg0BFD */
typedef BRIMAPI_Msg0BFE BRIMAPI_B01_ByteValueBlock; /**< a value block of 0x0B01: the layout of BRIMAPI_Msg0BFE */
typedef BRIMAPI_Msg0BFF BRIMAPI_B01_TextBlock; /**< a value block of 0x0B01: the layout of BRIMAPI_Msg0BFF */

/** The value field of record 0x0B01: one pointer, read by the kind. */
typedef union BRIMAPI_B01_Value {
    void *any;                           /**< the pointer, whatever the kind; null: no value */
    BRIMAPI_BSTR text;                     /**< kinds 1, 3, 4 */
    BRIMAPI_B01_ByteBlock *byteBlock;      /**< kind 2 */
    BRIMAPI_B01_WordsBlock *wordsBlock;    /**< kind 5 */
    BRIMAPI_B01_PairBlock *pairBlock;      /**< kind 6 */
    BRIMAPI_B01_ByteValueBlock *byteValue; /**< kind 7 */
    BRIMAPI_B01_TextBlock *textBlock;      /**< kinds 8, 9 */
} BRIMAPI_B01_Value;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_B01_Value) == 8, "BRIMAPI_B01_Value size");

/** Request 0x0B01: asks for one value of a kind. The value and what hangs
 * from it belong to the record and are freed by BRIMAPI_FreeMessage. */
typedef struct BRIMAPI_Msg0B01 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint16_t kind;                       /**< offset 8: request: kind asked for (1 to 9); reply: kind received */
    BRIMAPI_B01_Value value;             /**< offset 16: reply; its form follows the kind */
} BRIMAPI_Msg0B01;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0B01) == 24, "BRIMAPI_Msg0B01 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0B01, header) == 0, "BRIMAPI_Msg0B01.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0B01, kind) == 8, "BRIMAPI_Msg0B01.kind");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0B01, value) == 16, "BRIMAPI_Msg0B01.value");

/* ---- Resource 0x0C ---------------------------------------------------- */

/** Request 0x0C01: sends a text. The library changes no field. */
typedef struct BRIMAPI_Msg0C01 {
    RecordHeader header;                 /**< offset 0: size and message id */
    const wchar_t *text;                 /**< offset 8: NUL-terminated UTF-16 (a BSTR serves) */
} BRIMAPI_Msg0C01;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0C01) == 16, "BRIMAPI_Msg0C01 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0C01, header) == 0, "BRIMAPI_Msg0C01.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0C01, text) == 8, "BRIMAPI_Msg0C01.text");

/** Request 0x0C02: sends a value and a text. The library changes no field. */
typedef struct BRIMAPI_Msg0C02 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint8_t value;                       /**< offset 8 */
    const wchar_t *text;                 /**< offset 16: NUL-terminated UTF-16 (a BSTR serves) */
} BRIMAPI_Msg0C02;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg0C02) == 24, "BRIMAPI_Msg0C02 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0C02, header) == 0, "BRIMAPI_Msg0C02.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0C02, value) == 8, "BRIMAPI_Msg0C02.value");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg0C02, text) == 16, "BRIMAPI_Msg0C02.text");

/* ---- Resource 0x10 ---------------------------------------------------- */

/** Request 0x1001: asks for a list. The entry array and its texts belong to
 * the record and are freed by BRIMAPI_FreeMessage. */
typedef struct BRIMAPI_Msg1001 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint32_t entryCount;                 /**< offset 8: reply */
    ListEntry *entries;                  /**< offset 16: reply: entryCount entries */
} BRIMAPI_Msg1001;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg1001) == 24, "BRIMAPI_Msg1001 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1001, header) == 0, "BRIMAPI_Msg1001.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1001, entryCount) == 8, "BRIMAPI_Msg1001.entryCount");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1001, entries) == 16, "BRIMAPI_Msg1001.entries");

/** Request 0x1002: asks for a list. The entry array and its texts belong to
 * the record and are freed by BRIMAPI_FreeMessage. */
typedef struct BRIMAPI_Msg1002 {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint32_t entryCount;                 /**< offset 8: reply */
    ListEntry *entries;                  /**< offset 16: reply: entryCount entries */
} BRIMAPI_Msg1002;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg1002) == 24, "BRIMAPI_Msg1002 size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1002, header) == 0, "BRIMAPI_Msg1002.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1002, entryCount) == 8, "BRIMAPI_Msg1002.entryCount");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg1002, entries) == 16, "BRIMAPI_Msg1002.entries");

/** Indication 0x10FF. */
typedef struct BRIMAPI_Msg10FF {
    RecordHeader header;                 /**< offset 0: size and message id */
    uint32_t reserved;                   /**< offset 8: not used */
    uint8_t value;                       /**< offset 12 */
} BRIMAPI_Msg10FF;
BRIMAPI_STATIC_ASSERT(sizeof(BRIMAPI_Msg10FF) == 16, "BRIMAPI_Msg10FF size");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg10FF, header) == 0, "BRIMAPI_Msg10FF.header");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg10FF, reserved) == 8, "BRIMAPI_Msg10FF.reserved");
BRIMAPI_STATIC_ASSERT(offsetof(BRIMAPI_Msg10FF, value) == 12, "BRIMAPI_Msg10FF.value");

#endif /* BRIMAPI_RECORDS_H */
