// placeholder: the event-log stand-in arrives with its module
#pragma once
