// Puts a CA certificate into the Root store of the current user, so that
// WinHTTP in this Wine prefix accepts the local release server's certificate
// through its ordinary chain check (the tests never switch that check off).
//
// Usage: trust_ca.exe CERTFILE   (DER, or PEM with its BEGIN/END lines)
//
// Adding a certificate that is already there changes nothing, so the tests may
// run it once per session without keeping track. Prints one JSON line,
// {"already":0|1,"trusted":0|1}, and exits with 0 when the certificate is in
// the store afterwards, 1 when it is not, 2 when the file cannot be used.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>

static int fail_usage(const char *what)
{
    fprintf(stderr, "trust_ca: %s (error %lu)\n", what, (unsigned long)GetLastError());
    return 2;
}

static BYTE *read_all(const wchar_t *path, DWORD *len)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return NULL;
    DWORD size = GetFileSize(f, NULL);
    BYTE *data = size != INVALID_FILE_SIZE && size > 0 ? (BYTE *)malloc(size + 1) : NULL;
    DWORD got = 0;
    if (data && (!ReadFile(f, data, size, &got, NULL) || got != size)) {
        free(data);
        data = NULL;
    }
    CloseHandle(f);
    if (data) {
        data[size] = 0;
        *len = size;
    }
    return data;
}

// Is the certificate in the user's Root store? The lookup compares the whole
// encoded certificate.
static int in_root_store(const BYTE *der, DWORD len)
{
    HCERTSTORE store = CertOpenSystemStoreW(0, L"Root");
    if (!store)
        return 0;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, len);
    PCCERT_CONTEXT found = NULL;
    if (cert) {
        found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, NULL);
        CertFreeCertificateContext(cert);
    }
    if (found)
        CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return found != NULL;
}

int main(void)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2)
        return fail_usage("usage: trust_ca.exe CERTFILE");
    DWORD len = 0;
    BYTE *raw = read_all(argv[1], &len);
    LocalFree(argv);
    if (!raw)
        return fail_usage("cannot read the certificate file");

    BYTE *der = raw;
    DWORD der_len = len;
    BYTE *decoded = NULL;
    if (len > 10 && memcmp(raw, "-----BEGIN", 10) == 0) {
        DWORD need = 0;
        if (!CryptStringToBinaryA((const char *)raw, len, CRYPT_STRING_BASE64HEADER, NULL, &need, NULL, NULL) ||
            !(decoded = (BYTE *)malloc(need)) ||
            !CryptStringToBinaryA((const char *)raw, len, CRYPT_STRING_BASE64HEADER, decoded, &need, NULL, NULL)) {
            free(decoded);
            free(raw);
            return fail_usage("cannot decode the PEM certificate");
        }
        der = decoded;
        der_len = need;
    }

    int already = in_root_store(der, der_len);
    if (!already && !CertAddEncodedCertificateToSystemStoreW(L"Root", der, der_len))
        fprintf(stderr, "trust_ca: CertAddEncodedCertificateToSystemStoreW failed (error %lu)\n",
                (unsigned long)GetLastError());
    int trusted = in_root_store(der, der_len);
    printf("{\"already\":%d,\"trusted\":%d}\n", already, trusted);
    fflush(stdout);
    free(decoded);
    free(raw);
    return trusted ? 0 : 1;
}
