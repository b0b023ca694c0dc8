/* A library that calls itself libpq.so.5 and has none of libpq's functions: put first on the
   library path, it stands for a libpq that cannot be loaded. */
int no_libpq_here(void);

int no_libpq_here(void)
{
    return 0;
}
