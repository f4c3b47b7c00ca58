// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/jpgicon1.h"

#include "framework/ResourceManager.h"

fw::PicturePtr jpgicon1()
{
    static fw::PicturePtr pic;
    // An empty result is not final: the next call asks again.
    if (!pic)
        pic = fw::ResourceManager::GetPicture("jpg-icon (1).png");
    return pic;
}
