// VnHmiEx: ACE set-up; ACE counts nested init/fini pairs itself.
#include "vntrc/vnhmiex.h"

#include <ace/Init_ACE.h>

int VnHmiEx::initACE()
{
    return ACE::init();
}

int VnHmiEx::finiACE()
{
    return ACE::fini();
}
