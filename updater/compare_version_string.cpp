// Order of two dotted version texts ("6.0.1", "6.0.rc").
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "analyze.h"

namespace {

constexpr size_t kCompared = 31;  // characters of each text taken into account

struct Field {
    long weight;
    bool atEnd;       // the field ended at the end of the text
    bool dotAtEnd;    // it ended at a "." with nothing after it
    char *next;       // the text after the field's "."
};

long Weight(const char *szField)
{
    const long number = strtol(szField, nullptr, 10);
    if (number != 0) {
        return number;
    }
    // Pre-release names sort before the release itself.
    if (strcasecmp(szField, "alpha") == 0) {
        return -30;
    }
    if (strcasecmp(szField, "beta") == 0) {
        return -20;
    }
    if (strcasecmp(szField, "rc") == 0) {
        return -10;
    }
    return 0;
}

// Cuts the next field out of the copy (the "." becomes its terminator).
Field NextField(char *szText)
{
    char *dot = strchr(szText, '.');
    Field field {};
    if (dot == nullptr) {
        field.weight = Weight(szText);
        field.atEnd = true;
        field.next = szText + strlen(szText);
        return field;
    }
    *dot = '\0';
    field.weight = Weight(szText);
    field.dotAtEnd = dot[1] == '\0';
    field.next = dot + 1;
    return field;
}

}  // namespace

int UPDTCompareVersionString(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    if (a[0] == '\0' && b[0] != '\0') {
        return -1;
    }
    if (a[0] != '\0' && b[0] == '\0') {
        return 1;
    }
    char szA[kCompared + 1] = {};
    char szB[kCompared + 1] = {};
    strncpy(szA, a, kCompared);
    strncpy(szB, b, kCompared);

    char *pA = szA;
    char *pB = szB;
    for (;;) {
        const Field fa = NextField(pA);
        const Field fb = NextField(pB);
        if (fa.weight > fb.weight) {
            return 1;
        }
        if (fa.weight < fb.weight) {
            return -1;
        }
        const bool aFinished = fa.atEnd || fa.dotAtEnd;
        const bool bFinished = fb.atEnd || fb.dotAtEnd;
        if (aFinished && bFinished) {
            return 0;
        }
        if (!aFinished && fb.atEnd) {
            return 1;
        }
        if (fa.atEnd && !bFinished) {
            return -1;
        }
        // One text ended with "." and the other goes on: the ended one contributes empty fields.
        pA = fa.next;
        pB = fb.next;
    }
}
