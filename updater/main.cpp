#include <syslog.h>

int main()
{
    syslog(LOG_ERR, "%s:%d the updater's entry is not built yet", __FILE_NAME__, __LINE__);
    return -1;
}
