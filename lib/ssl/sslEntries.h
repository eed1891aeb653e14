/*
 * The one table of the OpenSSL functions the system calls, by the module that exports them.
 *
 * SSL_ENTRY(module, result, name, target, parameters, arguments): the guarded entry Ssl_<name>
 * calls the OpenSSL 3 function `target` with the same arguments. `target` differs from `name`
 * where OpenSSL 3 renamed a function or turned it into a macro over another of the same shape.
 * SSL_SLOT(module, result, target, parameters): a function resolved for the hand-written entries
 * of sslBinding.h whose 1.0.2 form OpenSSL 3 no longer exports.
 *
 * Included without include guard by sslBinding.h and sslBinding.cpp with the macros defined.
 */

/* Library set-up. */
SSL_SLOT(SSL_MODULE_TLS, int, OPENSSL_init_ssl,
         (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings))
SSL_SLOT(SSL_MODULE_CRYPTO, int, OPENSSL_init_crypto,
         (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings))
SSL_SLOT(SSL_MODULE_CRYPTO, int, CRYPTO_get_ex_new_index,
         (int classIndex, long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
          CRYPTO_EX_free *freeFunc))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, ENGINE_register_all_ciphers, ENGINE_register_all_ciphers, (void),
          ())
SSL_ENTRY(SSL_MODULE_CRYPTO, void, ENGINE_register_all_digests, ENGINE_register_all_digests, (void),
          ())

/* Error queue. */
SSL_ENTRY(SSL_MODULE_CRYPTO, unsigned long, ERR_get_error, ERR_get_error, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, unsigned long, ERR_peek_last_error, ERR_peek_last_error, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, void, ERR_error_string_n, ERR_error_string_n,
          (unsigned long e, char *buf, size_t len), (e, buf, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, ERR_clear_error, ERR_clear_error, (void), ())

/* TLS contexts. Options are OpenSSL 3's 64-bit SSL_OP_* words, set by their own functions. */
SSL_ENTRY(SSL_MODULE_TLS, const SSL_METHOD *, SSLv23_method, TLS_method, (void), ())
SSL_ENTRY(SSL_MODULE_TLS, SSL_CTX *, SSL_CTX_new, SSL_CTX_new, (const SSL_METHOD *method), (method))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_CTX_free, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
SSL_ENTRY(SSL_MODULE_TLS, long, SSL_CTX_ctrl, SSL_CTX_ctrl,
          (SSL_CTX * ctx, int cmd, long larg, void *parg), (ctx, cmd, larg, parg))
SSL_ENTRY(SSL_MODULE_TLS, uint64_t, SSL_CTX_set_options, SSL_CTX_set_options,
          (SSL_CTX * ctx, uint64_t options), (ctx, options))
SSL_ENTRY(SSL_MODULE_TLS, uint64_t, SSL_CTX_get_options, SSL_CTX_get_options, (const SSL_CTX *ctx),
          (ctx))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_CTX_set_quiet_shutdown, SSL_CTX_set_quiet_shutdown,
          (SSL_CTX * ctx, int mode), (ctx, mode))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_set_cipher_list, SSL_CTX_set_cipher_list,
          (SSL_CTX * ctx, const char *list), (ctx, list))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_CTX_set_tmp_dh_callback, SSL_CTX_set_tmp_dh_callback,
          (SSL_CTX * ctx, SslTmpDhCallback *dh), (ctx, dh))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_CTX_set_cert_store, SSL_CTX_set_cert_store,
          (SSL_CTX * ctx, X509_STORE *store), (ctx, store))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_use_certificate, SSL_CTX_use_certificate,
          (SSL_CTX * ctx, X509 *x), (ctx, x))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_use_PrivateKey, SSL_CTX_use_PrivateKey,
          (SSL_CTX * ctx, EVP_PKEY *pkey), (ctx, pkey))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_use_certificate_file, SSL_CTX_use_certificate_file,
          (SSL_CTX * ctx, const char *file, int type), (ctx, file, type))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_use_PrivateKey_file, SSL_CTX_use_PrivateKey_file,
          (SSL_CTX * ctx, const char *file, int type), (ctx, file, type))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CTX_check_private_key, SSL_CTX_check_private_key,
          (const SSL_CTX *ctx), (ctx))

/* TLS connections. */
SSL_ENTRY(SSL_MODULE_TLS, SSL *, SSL_new, SSL_new, (SSL_CTX * ctx), (ctx))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_free, SSL_free, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, long, SSL_ctrl, SSL_ctrl, (SSL * ssl, int cmd, long larg, void *parg),
          (ssl, cmd, larg, parg))
SSL_ENTRY(SSL_MODULE_TLS, uint64_t, SSL_set_options, SSL_set_options, (SSL * ssl, uint64_t options),
          (ssl, options))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_set_fd, SSL_set_fd, (SSL * ssl, int fd), (ssl, fd))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_set_connect_state, SSL_set_connect_state, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_set_accept_state, SSL_set_accept_state, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_connect, SSL_connect, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_accept, SSL_accept, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_read, SSL_read, (SSL * ssl, void *buf, int num), (ssl, buf, num))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_write, SSL_write, (SSL * ssl, const void *buf, int num),
          (ssl, buf, num))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_pending, SSL_pending, (const SSL *ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_shutdown, SSL_shutdown, (SSL * ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_get_error, SSL_get_error, (const SSL *ssl, int ret), (ssl, ret))
SSL_ENTRY(SSL_MODULE_TLS, void, SSL_set_verify, SSL_set_verify,
          (SSL * ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))
SSL_ENTRY(SSL_MODULE_TLS, void *, SSL_get_ex_data, SSL_get_ex_data, (const SSL *ssl, int idx),
          (ssl, idx))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_set_ex_data, SSL_set_ex_data, (SSL * ssl, int idx, void *data),
          (ssl, idx, data))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_get_ex_data_X509_STORE_CTX_idx,
          SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
SSL_ENTRY(SSL_MODULE_TLS, const SSL_CIPHER *, SSL_get_current_cipher, SSL_get_current_cipher,
          (const SSL *ssl), (ssl))
SSL_ENTRY(SSL_MODULE_TLS, int, SSL_CIPHER_get_bits, SSL_CIPHER_get_bits,
          (const SSL_CIPHER *cipher, int *algBits), (cipher, algBits))
SSL_ENTRY(SSL_MODULE_TLS, const char *, SSL_CIPHER_get_name, SSL_CIPHER_get_name,
          (const SSL_CIPHER *cipher), (cipher))

/* Random numbers. */
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RAND_status, RAND_status, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const RAND_METHOD *, RAND_get_rand_method, RAND_get_rand_method,
          (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, RAND_METHOD *, RAND_SSLeay, RAND_OpenSSL, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RAND_bytes, RAND_bytes, (unsigned char *buf, int num), (buf, num))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, RAND_seed, RAND_seed, (const void *buf, int num), (buf, num))

/* Memory and file streams. */
SSL_ENTRY(SSL_MODULE_CRYPTO, BIO *, BIO_new, BIO_new, (const BIO_METHOD *type), (type))
SSL_ENTRY(SSL_MODULE_CRYPTO, const BIO_METHOD *, BIO_s_mem, BIO_s_mem, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, BIO *, BIO_new_mem_buf, BIO_new_mem_buf, (const void *buf, int len),
          (buf, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, BIO *, BIO_new_file, BIO_new_file,
          (const char *filename, const char *mode), (filename, mode))
SSL_ENTRY(SSL_MODULE_CRYPTO, const BIO_METHOD *, BIO_f_base64, BIO_f_base64, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, BIO *, BIO_push, BIO_push, (BIO * b, BIO *append), (b, append))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, BIO_write, BIO_write, (BIO * b, const void *data, int dlen),
          (b, data, dlen))
SSL_ENTRY(SSL_MODULE_CRYPTO, long, BIO_ctrl, BIO_ctrl, (BIO * bp, int cmd, long larg, void *parg),
          (bp, cmd, larg, parg))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, BIO_free, BIO_free, (BIO * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, BIO_free_all, BIO_free_all, (BIO * a), (a))

/* Certificates and their stores. */
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_STORE *, X509_STORE_new, X509_STORE_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_STORE_add_cert, X509_STORE_add_cert,
          (X509_STORE * store, X509 *x), (store, x))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, X509_STORE_free, X509_STORE_free, (X509_STORE * store), (store))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_STORE_CTX_get_error, X509_STORE_CTX_get_error,
          (const X509_STORE_CTX *ctx), (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_STORE_CTX_get_error_depth, X509_STORE_CTX_get_error_depth,
          (const X509_STORE_CTX *ctx), (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, STACK_OF(X509) *, X509_STORE_CTX_get_chain, X509_STORE_CTX_get0_chain,
          (const X509_STORE_CTX *ctx), (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, void *, X509_STORE_CTX_get_ex_data, X509_STORE_CTX_get_ex_data,
          (const X509_STORE_CTX *ctx, int idx), (ctx, idx))
SSL_ENTRY(SSL_MODULE_CRYPTO, const char *, X509_verify_cert_error_string,
          X509_verify_cert_error_string, (long n), (n))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_NAME *, X509_get_subject_name, X509_get_subject_name,
          (const X509 *a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_NAME *, X509_get_issuer_name, X509_get_issuer_name,
          (const X509 *a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, long, X509_get_version, X509_get_version, (const X509 *x), (x))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_NAME_cmp, X509_NAME_cmp,
          (const X509_NAME *a, const X509_NAME *b), (a, b))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_NAME_get_text_by_NID, X509_NAME_get_text_by_NID,
          (const X509_NAME *name, int nid, char *buf, int len), (name, nid, buf, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_NAME_get_index_by_NID, X509_NAME_get_index_by_NID,
          (const X509_NAME *name, int nid, int lastpos), (name, nid, lastpos))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_NAME_ENTRY *, X509_NAME_get_entry, X509_NAME_get_entry,
          (const X509_NAME *name, int loc), (name, loc))
SSL_ENTRY(SSL_MODULE_CRYPTO, ASN1_STRING *, X509_NAME_ENTRY_get_data, X509_NAME_ENTRY_get_data,
          (const X509_NAME_ENTRY *ne), (ne))
SSL_ENTRY(SSL_MODULE_CRYPTO, void *, X509_get_ext_d2i, X509_get_ext_d2i,
          (const X509 *x, int nid, int *crit, int *idx), (x, nid, crit, idx))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, X509_digest, X509_digest,
          (const X509 *data, const EVP_MD *type, unsigned char *md, unsigned int *len),
          (data, type, md, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, X509_free, X509_free, (X509 * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509 *, d2i_X509, d2i_X509,
          (X509 * *a, const unsigned char **in, long len), (a, in, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, i2d_X509, i2d_X509, (const X509 *a, unsigned char **out),
          (a, out))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, GENERAL_NAMES_free, GENERAL_NAMES_free, (GENERAL_NAMES * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, long, ASN1_INTEGER_get, ASN1_INTEGER_get, (const ASN1_INTEGER *a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, const unsigned char *, ASN1_STRING_data, ASN1_STRING_get0_data,
          (const ASN1_STRING *x), (x))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, ASN1_STRING_length, ASN1_STRING_length, (const ASN1_STRING *x),
          (x))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, ASN1_OBJECT_free, ASN1_OBJECT_free, (ASN1_OBJECT * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, OBJ_obj2nid, OBJ_obj2nid, (const ASN1_OBJECT *o), (o))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, sk_num, OPENSSL_sk_num, (const OPENSSL_STACK *st), (st))
SSL_ENTRY(SSL_MODULE_CRYPTO, void *, sk_value, OPENSSL_sk_value, (const OPENSSL_STACK *st, int i),
          (st, i))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, sk_pop_free, OPENSSL_sk_pop_free,
          (OPENSSL_STACK * st, OPENSSL_sk_freefunc func), (st, func))

/* PEM texts. */
SSL_ENTRY(SSL_MODULE_CRYPTO, X509 *, PEM_read_bio_X509, PEM_read_bio_X509,
          (BIO * bp, X509 **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, EVP_PKEY *, PEM_read_bio_PrivateKey, PEM_read_bio_PrivateKey,
          (BIO * bp, EVP_PKEY **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, DH *, PEM_read_bio_DHparams, PEM_read_bio_DHparams,
          (BIO * bp, DH **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, RSA *, PEM_read_bio_RSAPrivateKey, PEM_read_bio_RSAPrivateKey,
          (BIO * bp, RSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, RSA *, PEM_read_bio_RSAPublicKey, PEM_read_bio_RSAPublicKey,
          (BIO * bp, RSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, DSA *, PEM_read_bio_DSAPrivateKey, PEM_read_bio_DSAPrivateKey,
          (BIO * bp, DSA **x, pem_password_cb *cb, void *u), (bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, PEM_write_bio_RSAPublicKey, PEM_write_bio_RSAPublicKey,
          (BIO * bp, const RSA *x), (bp, x))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, PEM_write_bio_PKCS8PrivateKey, PEM_write_bio_PKCS8PrivateKey,
          (BIO * bp, const EVP_PKEY *x, const EVP_CIPHER *enc, const char *kstr, int klen,
           pem_password_cb *cb, void *u),
          (bp, x, enc, kstr, klen, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, void *, PEM_ASN1_read_bio, PEM_ASN1_read_bio,
          (d2i_of_void * d2i, const char *name, BIO *bp, void **x, pem_password_cb *cb, void *u),
          (d2i, name, bp, x, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, PEM_ASN1_write_bio, PEM_ASN1_write_bio,
          (i2d_of_void * i2d, const char *name, BIO *bp, const void *x, const EVP_CIPHER *enc,
           const unsigned char *kstr, int klen, pem_password_cb *cb, void *u),
          (i2d, name, bp, x, enc, kstr, klen, cb, u))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, PEM_write_bio_PKCS8, PEM_write_bio_PKCS8,
          (BIO * bp, const X509_SIG *x), (bp, x))

/* Public keys and DH. */
SSL_ENTRY(SSL_MODULE_CRYPTO, EVP_PKEY *, EVP_PKEY_new, EVP_PKEY_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_PKEY_set1_RSA, EVP_PKEY_set1_RSA, (EVP_PKEY * pkey, RSA *key),
          (pkey, key))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_PKEY_set1_DSA, EVP_PKEY_set1_DSA, (EVP_PKEY * pkey, DSA *key),
          (pkey, key))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, EVP_PKEY_free, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
SSL_ENTRY(SSL_MODULE_CRYPTO, PKCS8_PRIV_KEY_INFO *, EVP_PKEY2PKCS8, EVP_PKEY2PKCS8,
          (const EVP_PKEY *pkey), (pkey))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, PKCS8_PRIV_KEY_INFO_free, PKCS8_PRIV_KEY_INFO_free,
          (PKCS8_PRIV_KEY_INFO * p8inf), (p8inf))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_ALGOR *, PKCS5_pbe2_set_iv, PKCS5_pbe2_set_iv,
          (const EVP_CIPHER *cipher, int iter, unsigned char *salt, int saltlen,
           unsigned char *aiv, int prfNid),
          (cipher, iter, salt, saltlen, aiv, prfNid))
SSL_ENTRY(SSL_MODULE_CRYPTO, X509_SIG *, PKCS8_set0_pbe, PKCS8_set0_pbe,
          (const char *pass, int passlen, PKCS8_PRIV_KEY_INFO *p8inf, X509_ALGOR *pbe),
          (pass, passlen, p8inf, pbe))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, X509_SIG_free, X509_SIG_free, (X509_SIG * sig), (sig))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, X509_ALGOR_free, X509_ALGOR_free, (X509_ALGOR * algor),
          (algor))
SSL_ENTRY(SSL_MODULE_CRYPTO, RSA *, RSA_generate_key, RSA_generate_key,
          (int bits, unsigned long e, void (*callback)(int, int, void *), void *cbArg),
          (bits, e, callback, cbArg))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_size, RSA_size, (const RSA *rsa), (rsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_bits, RSA_bits, (const RSA *rsa), (rsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_public_encrypt, RSA_public_encrypt,
          (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
          (flen, from, to, rsa, padding))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_private_decrypt, RSA_private_decrypt,
          (int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding),
          (flen, from, to, rsa, padding))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_sign, RSA_sign,
          (int type, const unsigned char *m, unsigned int mLength, unsigned char *sigret,
           unsigned int *siglen, RSA *rsa),
          (type, m, mLength, sigret, siglen, rsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, RSA_verify, RSA_verify,
          (int type, const unsigned char *m, unsigned int mLength, const unsigned char *sigbuf,
           unsigned int siglen, RSA *rsa),
          (type, m, mLength, sigbuf, siglen, rsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, RSA_free, RSA_free, (RSA * rsa), (rsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, DSA *, DSA_generate_parameters, DSA_generate_parameters,
          (int bits, unsigned char *seed, int seedLen, int *counterRet, unsigned long *hRet,
           void (*callback)(int, int, void *), void *cbArg),
          (bits, seed, seedLen, counterRet, hRet, callback, cbArg))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DSA_generate_key, DSA_generate_key, (DSA * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DSA_size, DSA_size, (const DSA *dsa), (dsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DSA_bits, DSA_bits, (const DSA *dsa), (dsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DSA_sign, DSA_sign,
          (int type, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen,
           DSA *dsa),
          (type, dgst, dlen, sig, siglen, dsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DSA_verify, DSA_verify,
          (int type, const unsigned char *dgst, int dgstLen, const unsigned char *sigbuf,
           int sigLen, DSA *dsa),
          (type, dgst, dgstLen, sigbuf, sigLen, dsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, DSA_free, DSA_free, (DSA * dsa), (dsa))
SSL_ENTRY(SSL_MODULE_CRYPTO, DSA *, d2i_DSA_PUBKEY, d2i_DSA_PUBKEY,
          (DSA * *a, const unsigned char **pp, long length), (a, pp, length))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, i2d_DSA_PUBKEY, i2d_DSA_PUBKEY,
          (const DSA *a, unsigned char **pp), (a, pp))
SSL_ENTRY(SSL_MODULE_CRYPTO, BIGNUM *, BN_bin2bn, BN_bin2bn,
          (const unsigned char *s, int len, BIGNUM *ret), (s, len, ret))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, BN_num_bits, BN_num_bits, (const BIGNUM *a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, BN_free, BN_free, (BIGNUM * a), (a))
SSL_ENTRY(SSL_MODULE_CRYPTO, DH *, DH_new, DH_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, int, DH_set0_pqg, DH_set0_pqg,
          (DH * dh, BIGNUM *p, BIGNUM *q, BIGNUM *g), (dh, p, q, g))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, DH_free, DH_free, (DH * dh), (dh))

/* Symmetric ciphers; the context is opaque in OpenSSL 3, so it is made and freed by OpenSSL. */
SSL_ENTRY(SSL_MODULE_CRYPTO, EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, void, EVP_CIPHER_CTX_free, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * ctx),
          (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_CIPHER_CTX_set_padding, EVP_CIPHER_CTX_set_padding,
          (EVP_CIPHER_CTX * ctx, int pad), (ctx, pad))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_EncryptInit_ex, EVP_EncryptInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
           const unsigned char *iv),
          (ctx, cipher, impl, key, iv))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_EncryptUpdate, EVP_EncryptUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
          (ctx, out, outl, in, inl))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_EncryptFinal_ex, EVP_EncryptFinal_ex,
          (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl), (ctx, out, outl))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DecryptInit_ex, EVP_DecryptInit_ex,
          (EVP_CIPHER_CTX * ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
           const unsigned char *iv),
          (ctx, cipher, impl, key, iv))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DecryptUpdate, EVP_DecryptUpdate,
          (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
          (ctx, out, outl, in, inl))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DecryptFinal_ex, EVP_DecryptFinal_ex,
          (EVP_CIPHER_CTX * ctx, unsigned char *out, int *outl), (ctx, out, outl))
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_128_ecb, EVP_aes_128_ecb, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_128_cbc, EVP_aes_128_cbc, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_192_ecb, EVP_aes_192_ecb, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_192_cbc, EVP_aes_192_cbc, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_256_ecb, EVP_aes_256_ecb, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_256_cbc, EVP_aes_256_cbc, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_CIPHER *, EVP_aes_256_xts, EVP_aes_256_xts, (void), ())

/* Digests, MACs and key derivation; the HMAC context is opaque in OpenSSL 3 too. */
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_MD *, EVP_sha1, EVP_sha1, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, const EVP_MD *, EVP_sha256, EVP_sha256, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, EVP_MD_CTX *, EVP_MD_CTX_create, EVP_MD_CTX_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DigestInit, EVP_DigestInit,
          (EVP_MD_CTX * ctx, const EVP_MD *type), (ctx, type))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DigestUpdate, EVP_DigestUpdate,
          (EVP_MD_CTX * ctx, const void *d, size_t cnt), (ctx, d, cnt))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, EVP_DigestFinal_ex, EVP_DigestFinal_ex,
          (EVP_MD_CTX * ctx, unsigned char *md, unsigned int *s), (ctx, md, s))
SSL_ENTRY(SSL_MODULE_CRYPTO, void, EVP_MD_CTX_destroy, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, HMAC_CTX *, HMAC_CTX_new, HMAC_CTX_new, (void), ())
SSL_ENTRY(SSL_MODULE_CRYPTO, void, HMAC_CTX_free, HMAC_CTX_free, (HMAC_CTX * ctx), (ctx))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, HMAC_Init, HMAC_Init,
          (HMAC_CTX * ctx, const void *key, int len, const EVP_MD *md), (ctx, key, len, md))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, HMAC_Update, HMAC_Update,
          (HMAC_CTX * ctx, const unsigned char *data, size_t len), (ctx, data, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, HMAC_Final, HMAC_Final,
          (HMAC_CTX * ctx, unsigned char *md, unsigned int *len), (ctx, md, len))
SSL_ENTRY(SSL_MODULE_CRYPTO, int, PKCS5_PBKDF2_HMAC, PKCS5_PBKDF2_HMAC,
          (const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
           const EVP_MD *digest, int keylen, unsigned char *out),
          (pass, passlen, salt, saltlen, iter, digest, keylen, out))
