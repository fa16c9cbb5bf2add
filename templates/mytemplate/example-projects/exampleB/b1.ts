export const b1 = '${templateOption:anOption}';
